// Stands in for the web engine library's version queries: version 2.44.1.
extern "C" {
unsigned webkit_get_major_version() {
    return 2;
}
unsigned webkit_get_minor_version() {
    return 44;
}
unsigned webkit_get_micro_version() {
    return 1;
}
}
