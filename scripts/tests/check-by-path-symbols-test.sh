#!/bin/sh
# scripts/check-by-path.sh --build on a scratch build: each row is a small product file whose call of a
# function that takes a path is hidden from the source look (a macro, a pointer to the function, an
# alias or a type in a header); compiled, its object must fail the check, naming the file and the
# function. Calls in the walks, in tests and on the symbol list pass; a list entry left over fails.
set -u
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
check="$source_dir/scripts/check-by-path.sh"
cxx="${CXX:-c++}"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-by-path-symbols.XXXXXX")" || exit 2
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0

# The header a row may use: what the source look cannot see through.
mkdir -p "$work/tree/foundation/planted" "$work/tree/platform/homefiles" "$work/tree/foundation/tests"
cat >"$work/tree/foundation/planted/Hidden.h" <<'EOF'
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#define HIDE(name) name
struct Name {  // a path as the rows take it, without the standard library's headers
    const char* text;
    const char* c_str() const { return text; }
};
extern "C" {
void* BIO_new_file(const char*, const char*);
int X509_STORE_load_file(void*, const char*);
int SSL_CTX_load_verify_locations(void*, const char*, const char*);
int SSL_CTX_use_PrivateKey_file(void*, const char*, int);
int archive_read_open_filename(void*, const char*, unsigned long);
void* g_file_new_for_path(const char*);
int g_key_file_load_from_file(void*, const char*, int, void**);
int sqlite3_open(const char*, void**);
void* gzopen(const char*, const char*);
void* xmlReadFile(const char*, const char*, int);
void* gdk_pixbuf_new_from_file(const char*, void**);
void* unzOpen64(const void*);
int htmlSaveFile(const char*, void*);
int X509_load_cert_file(void*, const char*, int);
int OSSL_LIB_CTX_load_config(void*, const char*);
void* OSSL_PROVIDER_load(void*, const char*);
void* _IO_popen(const char*, const char*);
void updwtmp(const char*, const void*);
char* g_file_read_link(const char*, void**);
}
namespace pugi { struct xml_document { int load_file(const char*, unsigned, int); }; }
namespace tinyxml2 { struct XMLDocument { int LoadFile(const char*); }; }
namespace boost::filesystem { struct path {}; namespace detail { int status(const path&, void*); } }
EOF
cat >"$work/tree/foundation/planted/HiddenStd.h" <<'EOF'
#pragma once
#include <filesystem>
#include <fstream>
namespace stdfs_h = std::filesystem;
using Buffer = std::filebuf;
using In = std::ifstream;
using Out = std::ofstream;
EOF

# Rows: label | what the check says of the row's file (Row# its name) | body of a function given a
# path p (p.c_str()), lines split by \n | a call of the body on the lists | its function.
rows='open through a pointer|calls open (|int (*opener)(const char*, int, ...) = ::open; opener(p.c_str(), O_RDONLY);
fopen through a macro|calls fopen (|HIDE(fopen)(p.c_str(), "r");
stat through a macro|calls stat (|struct stat st; HIDE(stat)(p.c_str(), &st);
popen|calls popen (|HIDE(popen)(p.c_str(), "r");
system|calls system (|HIDE(system)(p.c_str());
execv|calls execv (|char* const args[] = {nullptr}; HIDE(execv)(p.c_str(), args);
execvp|calls execvp (|char* const args[] = {nullptr}; HIDE(execvp)(p.c_str(), args);
execve|calls execve (|char* const args[] = {nullptr}; HIDE(execve)(p.c_str(), args, args);
posix_spawn|calls posix_spawn (|pid_t pid; char* const args[] = {nullptr}; HIDE(posix_spawn)(&pid, p.c_str(), nullptr, nullptr, args, args);
posix_spawnp|calls posix_spawnp (|pid_t pid; char* const args[] = {nullptr}; HIDE(posix_spawnp)(&pid, p.c_str(), nullptr, nullptr, args, args);
mount|calls mount (|HIDE(mount)("none", p.c_str(), "tmpfs", 0, nullptr);
umount2|calls umount2 (|HIDE(umount2)(p.c_str(), MNT_DETACH);
syscall of SYS_open|calls syscall (|HIDE(syscall)(SYS_open, p.c_str(), O_RDONLY);
glob|calls glob (|glob_t g; HIDE(glob)(p.c_str(), 0, nullptr, &g);
fts_open|calls fts_open (|char* paths[] = {const_cast<char*>(p.c_str()), nullptr}; HIDE(fts_open)(paths, FTS_PHYSICAL, nullptr);
dlopen|calls dlopen (|HIDE(dlopen)(p.c_str(), RTLD_NOW);
remove_all through an alias in a header|calls std::filesystem::remove_all (|std::error_code ec; stdfs_h::remove_all(p.c_str(), ec);
exists through an alias in a header|calls std::filesystem::status (|std::error_code ec; (void)stdfs_h::exists(p.c_str(), ec);
directory_iterator through an alias in a header|calls std::filesystem::directory_iterator::directory_iterator (|std::error_code ec; stdfs_h::directory_iterator it(p.c_str(), ec);
filebuf open through a type in a header|calls std::basic_filebuf::open (|Buffer b; b.open(p.c_str(), std::ios::in);
ifstream through a type in a header|calls std::basic_ifstream::basic_ifstream (|In in(p.c_str());
ofstream open through a type in a header|calls std::basic_ofstream::open (|Out out; out.open(std::string(p.c_str()));
BIO_new_file|calls BIO_new_file (|HIDE(BIO_new_file)(p.c_str(), "r");
X509_STORE_load_file|calls X509_STORE_load_file (|HIDE(X509_STORE_load_file)(nullptr, p.c_str());
SSL_CTX_load_verify_locations|calls SSL_CTX_load_verify_locations (|HIDE(SSL_CTX_load_verify_locations)(nullptr, p.c_str(), nullptr);
SSL_CTX_use_PrivateKey_file|calls SSL_CTX_use_PrivateKey_file (|HIDE(SSL_CTX_use_PrivateKey_file)(nullptr, p.c_str(), 1);
archive_read_open_filename|calls archive_read_open_filename (|HIDE(archive_read_open_filename)(nullptr, p.c_str(), 10240);
g_file_new_for_path|calls g_file_new_for_path (|HIDE(g_file_new_for_path)(p.c_str());
g_key_file_load_from_file|calls g_key_file_load_from_file (|HIDE(g_key_file_load_from_file)(nullptr, p.c_str(), 0, nullptr);
sqlite3_open|calls sqlite3_open (|void* db; HIDE(sqlite3_open)(p.c_str(), &db);
gzopen|calls gzopen (|HIDE(gzopen)(p.c_str(), "rb");
xmlReadFile|calls xmlReadFile (|HIDE(xmlReadFile)(p.c_str(), nullptr, 0);
gdk_pixbuf_new_from_file|calls gdk_pixbuf_new_from_file (|HIDE(gdk_pixbuf_new_from_file)(p.c_str(), nullptr);
unzOpen64|calls unzOpen64 (|HIDE(unzOpen64)(p.c_str());
htmlSaveFile|calls htmlSaveFile (|HIDE(htmlSaveFile)(p.c_str(), nullptr);
X509_load_cert_file|calls X509_load_cert_file (|HIDE(X509_load_cert_file)(nullptr, p.c_str(), 1);
OSSL_LIB_CTX_load_config|calls OSSL_LIB_CTX_load_config (|HIDE(OSSL_LIB_CTX_load_config)(nullptr, p.c_str());
OSSL_PROVIDER_load|calls OSSL_PROVIDER_load (|HIDE(OSSL_PROVIDER_load)(nullptr, p.c_str());
_IO_popen|calls _IO_popen (|HIDE(_IO_popen)(p.c_str(), "r");
updwtmp|calls updwtmp (|HIDE(updwtmp)(p.c_str(), nullptr);
g_file_read_link|calls g_file_read_link (|HIDE(g_file_read_link)(p.c_str(), nullptr);
sendto a file socket|calls sendto (|sockaddr_un a{}; a.sun_family = AF_UNIX; HIDE(sendto)(socket(AF_UNIX, SOCK_DGRAM, 0), "x", 1, 0, (sockaddr*)&a, sizeof a);
sendmsg|calls sendmsg (|msghdr m{}; HIDE(sendmsg)(socket(AF_UNIX, SOCK_DGRAM, 0), &m, 0);
pugixml load_file through a member pointer|calls pugi::xml_document::load_file (|pugi::xml_document doc; (doc.*(&pugi::xml_document::load_file))(p.c_str(), 0, 0);
tinyxml2 LoadFile|calls tinyxml2::XMLDocument::LoadFile (|tinyxml2::XMLDocument doc; doc.LoadFile(p.c_str());
boost filesystem status|calls boost::filesystem::detail::status (|boost::filesystem::path bp; boost::filesystem::detail::status(bp, nullptr);
a second open through a macro beside a listed one|calls open at foundation/planted/Row#.cpp:|::open(p.c_str(), O_RDONLY);\n    HIDE(open)(p.c_str(), O_RDWR);|::open(p.c_str(), O_RDONLY)|open
a pointer to open beside a listed open|calls open at foundation/planted/Row#.cpp:|::open(p.c_str(), O_RDONLY);\n    auto f = &::open; f(p.c_str(), O_RDWR);|::open(p.c_str(), O_RDONLY)|open
the address of open in a static table|holds the address of open in|::open(p.c_str(), O_RDONLY);\n    static int (*const table[])(const char*, int, ...) = {::open}; table[0](p.c_str(), O_RDWR);|::open(p.c_str(), O_RDONLY)|open
openat through a macro|calls openat at foundation/planted/Row#.cpp:|int fd = p.c_str()[0]; HIDE(openat)(fd, p.c_str(), O_RDONLY);
openat through a pointer|calls openat at foundation/planted/Row#.cpp:|int fd = p.c_str()[0]; auto at = &::openat; at(fd, p.c_str(), O_RDONLY);
openat of an absolute name|::openat(fd, "/etc/x", O_RDONLY)|int fd = p.c_str()[0]; ::openat(fd, "/etc/x", O_RDONLY);
openat of folder -100|::openat(-100, p.c_str(), O_RDONLY)|::openat(-100, p.c_str(), O_RDONLY);
AT_FDCWD by a pasted token|#define CWD(x) AT_##x|\n#define CWD(x) AT_##x\n    ::openat(CWD(FDCWD), p.c_str(), O_RDONLY);
dlsym|calls dlsym (|HIDE(dlsym)(RTLD_DEFAULT, p.c_str());
dlsym spelled|::dlsym(RTLD_DEFAULT, "open")|::dlsym(RTLD_DEFAULT, "open");
bind of a file socket|calls bind (|sockaddr_un a{}; a.sun_family = AF_UNIX; HIDE(bind)(socket(AF_UNIX, SOCK_STREAM, 0), (sockaddr*)&a, sizeof a);
connect to a file socket|::connect(s, (sockaddr*)&a, sizeof a)|sockaddr_un a{}; a.sun_family = AF_UNIX; int s = socket(AF_UNIX, SOCK_STREAM, 0); ::connect(s, (sockaddr*)&a, sizeof a);
a syscall instruction|the instruction syscall at|long r; asm volatile("syscall" : "=a"(r) : "a"(39L) : "rcx", "r11", "memory");
an int 0x80 instruction|the instruction int $0x80 at|__asm__ __volatile__("int $0x80" : : "a"(20L) : "memory");
inline assembly|asm volatile("syscall"|long r; asm volatile("syscall" : "=a"(r) : "a"(39L) : "rcx", "r11", "memory");
a second open through a macro on the line of a listed one|calls open at foundation/planted/Row#.cpp:14 more often|::open(p.c_str(), O_RDONLY); HIDE(open)(p.c_str(), O_RDWR);|::open(p.c_str(), O_RDONLY)|open
a folder listing through a system header constructor beside a listed one|(from a system header, which calls std::filesystem::directory_iterator::directory_iterator) at foundation/planted/Row#.cpp:16|std::error_code ec; std::filesystem::directory_iterator listed("/proc", ec);\n    using Listing = std::filesystem::directory_iterator; for (auto& e : Listing(p.c_str())) (void)e;|std::filesystem::directory_iterator listed("/proc", ec)|std::filesystem::directory_iterator::directory_iterator
copy through a namespace alias and a system header overload beside a listed one|(from a system header, which calls std::filesystem::copy) at foundation/planted/Row#.cpp:16|std::filesystem::copy("/proc/a", "/proc/b");\n    namespace atks = std; atks::filesystem::copy(p.c_str(), "/x");|std::filesystem::copy("/proc/a", "/proc/b")|std::filesystem::copy
a lambda calling open on the line of a listed one|calls open at foundation/planted/Row#.cpp:14 more often|(void)([] { auto f = &::open; return f("/x", O_RDONLY); }(), ::open(p.c_str(), O_RDONLY));|::open(p.c_str(), O_RDONLY)|open
built without -g|no line table in|::open(p.c_str(), O_RDONLY);|::open(p.c_str(), O_RDONLY)|open'

# One source file a row, at a product path; the controls: the same call in the walks and in a test.
plant() {  # plant <file> <body>: the standard library's heavy headers only for a row that needs them
    {
        case "$2" in *stdfs_h* | *Buffer* | *In\ * | *Out\ * | *filesystem*) printf '#include "foundation/planted/HiddenStd.h"\n' ;; esac
        printf '#include "foundation/planted/Hidden.h"\n#include <fts.h>\n#include <glob.h>\n#include <spawn.h>\n'
        printf '#include <stdio.h>\n#include <stdlib.h>\n#include <sys/mount.h>\n#include <sys/socket.h>\n'
        printf '#include <sys/stat.h>\n#include <sys/syscall.h>\n#include <sys/un.h>\n#include <unistd.h>\n'
        printf 'void Planted(const Name& p) {\n    %b\n}\n' "$2"
    } >"$work/tree/$1"
}
n=0
printf '%s\n' "$rows" >"$work/rows"
# The lists: the calls the rows and the controls list. A control lists a visible call: a pair listed
# for a call from a system header's inline code (exists calls status), a held folder's openat.
listed='foundation/planted/Listed.cpp | gzopen(p.c_str(), "rb") | a row of this test: listed, so it passes
foundation/planted/Listed.cpp | std::filesystem::exists(p.c_str(), ec) | a row of this test: listed, so it passes
foundation/planted/Listed.cpp | ::open(q, O_RDONLY) | a row of this test: listed, so it passes'
symbols='foundation/planted/Listed.cpp | gzopen | a row of this test: listed, so it passes
foundation/planted/Listed.cpp | std::filesystem::status | spelled out: listed
foundation/planted/Listed.cpp | open | spelled out: listed'
while IFS='|' read -r label expect body call function; do
    n=$((n + 1))
    plant "foundation/planted/Row$n.cpp" "$body"
    [ -z "$call" ] || listed="$listed
foundation/planted/Row$n.cpp | $call | a row of this test"
    [ -z "$function" ] || symbols="$symbols
foundation/planted/Row$n.cpp | $function | spelled out: listed"
done <"$work/rows"
printf '%s\n' "$listed" >"$work/source.allow"
printf '%s\n' "$symbols" >"$work/symbols.allow"
plant platform/homefiles/Planted.cpp 'HIDE(BIO_new_file)(p.c_str(), "r"); HIDE(popen)(p.c_str(), "r");'
plant foundation/tests/PlantedTest.cpp 'HIDE(BIO_new_file)(p.c_str(), "r"); HIDE(popen)(p.c_str(), "r");'
plant foundation/planted/Listed.cpp 'gzopen(p.c_str(), "rb");\n    auto opener = [](auto q) { return ::open(q, O_RDONLY); }; opener(p.c_str()); opener((char*)nullptr);\n    std::error_code ec;\n    (void)std::filesystem::exists(p.c_str(), ec);\n    int fd = p.c_str()[0];\n    ::openat(fd, p.c_str(), O_RDONLY);\n    struct stat st;\n    ::fstatat(fd, "x", &st, 0);'

# Product by target: a source under tests/ and one the build made, each compiled into a product
# target, are product; the test's own target (all its sources under tests/) is not.
plant foundation/tests/InProduct.cpp 'HIDE(popen)(p.c_str(), "r");'
mkdir -p "$work/build/made"
plant ../build/made/Made.cpp 'HIDE(popen)(p.c_str(), "r");'

# The scratch build: its compile commands (objects in CMakeFiles/<target>.dir), then each object.
commands() {  # the tree's sources and the one the build made, with their objects
    (cd "$work/tree" && find . -name '*.cpp' | sed 's|^\./||' | sort) | while read -r src; do
        case "$src" in foundation/tests/PlantedTest.cpp) target=planted_tests ;; *) target=planted ;; esac
        printf '%s %s\n' "$work/tree/$src" "obj/CMakeFiles/$target.dir/$src.o"
    done
    [ ! -f "$work/build/made/Made.cpp" ] || printf '%s %s\n' "$work/build/made/Made.cpp" obj/CMakeFiles/planted.dir/made/Made.cpp.o
}
write_commands() {
    commands >"$work/sources"
    {
        printf '['
        sep=''
        while read -r src obj; do
            printf '%s\n{"directory": "%s", "file": "%s", "output": "%s", "command": "%s -std=c++20 -g -I%s -c %s -o %s"}' \
                "$sep" "$work/build" "$src" "$obj" "$cxx" "$work/tree" "$src" "$obj"
            sep=','
        done <"$work/sources"
        printf ']\n'
    } >"$work/build/compile_commands.json"
}
write_commands
while read -r src obj; do
    mkdir -p "$work/build/$(dirname "$obj")"
    printf '%s %s\n' "$src" "$work/build/$obj"
done <"$work/sources" |
    xargs -P "${JOBS:-3}" -L 1 sh -c '"$0" -std=c++20 -g -I"$1" -c "$2" -o "$3"' "$cxx" "$work/tree" ||
    { echo "FAIL the planted rows did not compile"; exit 1; }
row=$(grep -n '^built without -g|' "$work/rows" | cut -d: -f1)
"$cxx" -std=c++20 -I"$work/tree" -c "$work/tree/foundation/planted/Row$row.cpp" \
    -o "$work/build/obj/CMakeFiles/planted.dir/foundation/planted/Row$row.cpp.o" || { echo "FAIL row $row did not compile"; exit 1; }

out="$("$check" --root "$work/tree" --allow "$work/source.allow" --allow-symbols "$work/symbols.allow" \
    --build "$work/build")" && { echo "FAIL the planted rows passed"; failures=$((failures + 1)); }
row=0
while IFS='|' read -r label expect body call function; do
    row=$((row + 1))
    expect="$(printf '%s' "$expect" | sed "s/Row#/Row$row/")"
    if ! printf '%s\n' "$out" | grep "^foundation/planted/Row$row.cpp:" | grep -qF "$expect"; then
        echo "FAIL $label (expected foundation/planted/Row$row.cpp: ... $expect)"
        failures=$((failures + 1))
    fi
done <"$work/rows"
for made in foundation/tests/InProduct.cpp ../build/made/Made.cpp; do
    row=$((row + 1))
    if ! printf '%s\n' "$out" | grep -q "^$made: calls popen ("; then
        echo "FAIL $made, compiled into a product target, is not named"
        failures=$((failures + 1))
    fi
done
for control in platform/homefiles/Planted.cpp foundation/tests/PlantedTest.cpp foundation/planted/Listed.cpp; do
    row=$((row + 1))
    if printf '%s\n' "$out" | grep -q "^$control: "; then
        echo "FAIL $control is named, but it is allowed"
        failures=$((failures + 1))
    fi
done

# The controls alone pass; a listed pair no object calls, and a "spelled out" pair the source look
# does not find, fail.
rm -f "$work/tree/foundation/planted/Row"*.cpp "$work/tree/foundation/planted/HiddenStd.h" \
    "$work/tree/foundation/tests/InProduct.cpp" "$work/build/made/Made.cpp"
write_commands
row=$((row + 1))
grep -v '/Row[0-9]*\.cpp |' "$work/source.allow" >"$work/controls.allow"
grep -v '/Row[0-9]*\.cpp |' "$work/symbols.allow" >"$work/controls-symbols.allow"
if ! alone="$("$check" --root "$work/tree" --allow "$work/controls.allow" --allow-symbols "$work/controls-symbols.allow" \
    --build "$work/build" 2>&1)"; then
    echo "FAIL the allowed calls alone: $alone"
    failures=$((failures + 1))
fi
row=$((row + 1))
printf '%s\n' 'foundation/planted/Listed.cpp | gzopen | spelled out: each call is listed' >"$work/spelled.allow"
if "$check" --root "$work/tree" --allow /dev/null --allow-symbols "$work/spelled.allow" --build "$work/build" \
    >"$work/out" || ! grep -q "^foundation/planted/Listed.cpp: gzopen is listed as spelled out" "$work/out"; then
    echo "FAIL a spelled-out entry with no such call in the source passed: $(cat "$work/out")"
    failures=$((failures + 1))
fi
row=$((row + 1))
printf '%s\n' 'foundation/planted/Listed.cpp | gzopen | listed' 'foundation/planted/Listed.cpp | popen | listed' \
    >"$work/stale.allow"
if "$check" --root "$work/tree" --allow /dev/null --allow-symbols "$work/stale.allow" --build "$work/build" \
    >"$work/out" || ! grep -q "^foundation/planted/Listed.cpp: listed but not called (remove the entry): popen" "$work/out"; then
    echo "FAIL a listed pair no object calls passed: $(cat "$work/out")"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || printf '%s\n' "$out"
echo "$row rows, $failures failure(s)"
[ "$failures" -eq 0 ]
