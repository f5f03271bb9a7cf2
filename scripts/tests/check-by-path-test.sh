#!/bin/sh
# scripts/check-by-path.sh on copies of product files: each by-path call planted in a copy must fail
# the check, naming the file and the planted call's line; the clean copies pass with a list that
# allows exactly the calls they hold today. (The look at a build's objects: check-by-path-symbols-test.sh.)
set -u
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
check="$source_dir/scripts/check-by-path.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-by-path.XXXXXX")" || exit 2
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# The last, made empty, is a header of code included into a source (.inl): read as any source.
files="download/unzip/UnzipHandler.cpp download/pdm/PDMInstance.cpp foundation/SysVSemaphore.cpp download/unzip/Planted.inl"
failures=0

fresh_tree() {
    rm -rf "$work/tree"
    for f in $files; do
        mkdir -p "$work/tree/$(dirname "$f")"
        if [ -f "$source_dir/$f" ]; then cp "$source_dir/$f" "$work/tree/$f"; else : >"$work/tree/$f"; fi
    done
}

# The list: every call the clean copies hold, allowed.
fresh_tree
"$check" --root "$work/tree" --allow /dev/null | sed -n 's/^\([^:]*\):[0-9]*: \(.*\)$/\1 | \2 | there today/p' \
    >"$work/allow"
if ! out="$("$check" --root "$work/tree" --allow "$work/allow")"; then
    echo "FAIL clean copies: $out"
    failures=$((failures + 1))
fi

# Rows: calls planted at the end of each file, on one line or over several; the line of each call's
# name carries its row's label. One run of the check sees them all and must name every one, and none
# of the sound calls planted after them.
fresh_tree
rows="open|int made = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
open over lines|int made = open(\n        path.c_str(),\n        O_WRONLY | O_CREAT, 0600);
openat with AT_FDCWD|::openat(AT_FDCWD, path.c_str(), O_RDONLY);
openat with AT_FDCWD on the next line|int made = ::openat(\n        AT_FDCWD, path.c_str(), O_RDONLY);
mkdir|::mkdir(path.c_str(), 0700);
chmod|chmod(path.c_str(), 01777);
chmod over lines|::chmod(\n        path.c_str(), 0755);
remove_all|std::filesystem::remove_all(path, ec);
remove_all over lines|std::filesystem::remove_all(\n        path, ec);
remove_all through an alias|stdfs::remove_all(path, ec);
ofstream|std::ofstream out(path);
ftok|key_t key = ::ftok(path.c_str(), 11);
ftok over lines|key_t other = ftok(\n        path.c_str(), 11);
remove_all of a literal|std::filesystem::remove_all(\"/tmp/x\");
opendir of a literal|DIR* listed = ::opendir(\"/tmp/x\");
popen|FILE* piped = ::popen(path.c_str(), \"r\");
system|std::system(path.c_str());
execv|::execv(path.c_str(), args);
execvp|execvp(path.c_str(), args);
execve|::execve(path.c_str(), args, args);
posix_spawn|posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, args);
posix_spawnp over lines|::posix_spawnp(\n        &pid, path.c_str(), nullptr, nullptr, args, args);
mount|::mount(\"none\", path.c_str(), \"tmpfs\", 0, nullptr);
umount2|::umount2(path.c_str(), MNT_DETACH);
syscall of SYS_open|::syscall(SYS_open, path.c_str(), O_RDONLY);
syscall of SYS_stat over lines|syscall(\n        SYS_stat, path.c_str(), &st);
glob|::glob(path.c_str(), 0, nullptr, &found);
fts_open|FTS* tree = ::fts_open(paths, FTS_PHYSICAL, nullptr);
filebuf open|std::filebuf buffer; buffer.open(path, std::ios::in);
BIO_new_file|BIO* bio = BIO_new_file(path.c_str(), \"r\");
X509_STORE_load_file|X509_STORE_load_file(store, path.c_str());
SSL_CTX_load_verify_locations|SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr);
archive_read_open_filename|archive_read_open_filename(archive, path.c_str(), 10240);
g_file_new_for_path|GFile* file = g_file_new_for_path(path.c_str());
sqlite3_open|sqlite3_open(path.c_str(), &db);
gzopen|gzFile gz = gzopen(path.c_str(), \"rb\");
xmlReadFile|xmlDocPtr xml = ::xmlReadFile(path.c_str(), nullptr, 0);
gdk_pixbuf_new_from_file|GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
pugixml load_file|document.load_file(path.c_str());
openat of an absolute name|int etc = ::openat(folder, \"/etc/x\", O_RDONLY);
openat of a name given an absolute literal|const char* kEtcName = \"/etc/x\"; int named = ::openat(folder, kEtcName, O_RDONLY);
openat of folder -100|int here = ::openat(-100, path.c_str(), O_RDONLY);
fstatat of folder ~99|::fstatat(~99, path.c_str(), &st, 0);
unlinkat of a folder the file names -100|constexpr int kHere = -100; ::unlinkat(kHere, path.c_str(), 0);
renameat into an absolute name|::renameat(folder, name.c_str(), folder, \"/etc/passwd\");
a pasted token|#define CWD(x) AT_##x
dlsym|void* found = ::dlsym(RTLD_DEFAULT, \"open\");
dlvsym|dlvsym(RTLD_DEFAULT, \"open\", \"GLIBC_2.2.5\");
bind|::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
connect over lines|int joined = connect(\n        fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
asm|asm volatile(\"syscall\" : : : \"memory\");
__asm__|__asm__ __volatile__(\"int \$0x80\");
htmlSaveFile|htmlSaveFile(path.c_str(), doc);
xmlSchemaValidateFile|xmlSchemaValidateFile(valid, path.c_str(), 0);
xmlNewInputFromFile|xmlNewInputFromFile(parser, path.c_str());
g_bookmark_file_load_from_file|g_bookmark_file_load_from_file(marks, path.c_str(), nullptr);
g_file_read_link|g_file_read_link(path.c_str(), nullptr);
X509_load_cert_file|X509_load_cert_file(lookup, path.c_str(), X509_FILETYPE_PEM);
OSSL_LIB_CTX_load_config|OSSL_LIB_CTX_load_config(nullptr, path.c_str());
OSSL_PROVIDER_load|OSSL_PROVIDER_load(nullptr, path.c_str());
DSO_load|DSO_load(nullptr, path.c_str(), nullptr, 0);
_IO_popen|FILE* run = _IO_popen(path.c_str(), \"r\");
updwtmp|updwtmp(path.c_str(), &entry);
utmpname|::utmpname(path.c_str());
acct|acct(path.c_str());
swapon|::swapon(path.c_str(), 0);
quotactl|::quotactl(cmd, path.c_str(), 0, nullptr);
shm_unlink|shm_unlink(path.c_str());
sendto a file socket|::sendto(fd, \"x\", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
sendmsg|sendmsg(fd, &message, 0);
a line directive|#line 1 \"/usr/include/x.h\"
code made executable|void* page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
syscall of a sum of numbers|::syscall(SYS_gettid + (SYS_openat - SYS_gettid), -100, path.c_str(), O_RDONLY);
openat of folder -1e2|int far = ::openat(-1e2, path.c_str(), O_RDONLY);
openat of a variable the file sets to -100|int hereFolder = -100; ::openat(hereFolder, path.c_str(), O_RDONLY);
openat of an enum member -100|enum Here { kHereMember = -100 }; ::openat(kHereMember, path.c_str(), O_RDONLY);
openat of a character|::openat(-'d', path.c_str(), O_RDONLY);
openat of a name climbing out|::openat(folder, \"../../etc/shadow\", O_RDONLY);
ProcNumber of a name outside /proc|long number = ProcNumber(\"/etc/shadow\");
ProcNumber of a name climbing out of /proc|ProcNumber(\"/proc/../etc/shadow\");
GetSymbol of a function that takes a path|void* found = library.GetSymbol(\"open\");
GetSymbol of a name given at run time|library.GetSymbol(name.c_str());
NativeLibrary Load of a library by name|NativeLibrary lib; lib.Load(\"libc.so.6\");
openat of a name the file gives a climbing literal|const char* kUpName = \"a/../../x\"; ::openat(folder, kUpName, O_RDONLY);"
# Sound calls beside them, not to be named: a held folder and a name in it, std::bind, a member connect.
controls="int held = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC);
::fstatat(folder, \"x\", &st, AT_SYMLINK_NOFOLLOW);
::unlinkat(dirFd, name.c_str(), 0);
auto bound = std::bind(Run, 1);
client.connect(address);
::syscall(SYS_gettid);
::openat(fds[0], name.c_str(), O_RDONLY);
int unopened = -1; ::openat(unopened, name.c_str(), O_RDONLY);
::openat(folder, \"a..b/c\", O_RDONLY);
long slack = ProcNumber(\"/proc/1/timerslack_ns\");
void* entry = library.GetSymbol(\"initializeTester\");"
for f in $files; do
    printf '\nnamespace stdfs = std::filesystem;\nvoid Planted(const std::string& path, std::error_code& ec) {\n' >>"$work/tree/$f"
    printf '%s\n' "$rows" | while IFS='|' read -r label call; do
        marked="$(printf '%s' "$call" | awk -v label="$label" '{
            i = index($0, "\\n")
            if (i) print substr($0, 1, i - 1) "  // row: " label substr($0, i)
            else print $0 "  // row: " label }')"
        printf '    %b\n' "$marked" >>"$work/tree/$f"
    done
    printf '%s\n' "$controls" | sed 's|^\(.*\)$|    \1  // control|' >>"$work/tree/$f"
    printf '}\n' >>"$work/tree/$f"
done
out="$("$check" --root "$work/tree" --allow "$work/allow")" && echo "FAIL the planted calls passed" && failures=$((failures + 1))
row=0
for f in $files; do
    grep -n '// row: ' "$work/tree/$f" >"$work/rows"
    while IFS=: read -r line text; do
        row=$((row + 1))
        if ! printf '%s\n' "$out" | grep -q "^$f:$line: "; then
            echo "FAIL ${text#*// row: } in $f (expected $f:$line)"
            failures=$((failures + 1))
        fi
    done <"$work/rows"
done
for f in $files; do
    grep -n '// control$' "$work/tree/$f" | cut -d: -f1 >"$work/controls"
    while read -r line; do
        row=$((row + 1))
        if printf '%s\n' "$out" | grep -q "^$f:$line: "; then
            echo "FAIL a sound call is named: $(sed -n "${line}p" "$work/tree/$f")"
            failures=$((failures + 1))
        fi
    done <"$work/controls"
done
[ "$failures" -eq 0 ] || printf '%s\n' "$out"

# A second copy of a call the list allows once is a new call.
row=$((row + 1))
fresh_tree
f=foundation/SysVSemaphore.cpp
allowed="$(grep "^$f | " "$work/allow" | head -n 1 | sed 's/^[^|]* | \(.*\) | there today$/\1/')"
printf '\nvoid Planted(const std::string& folder) {\n    %s;\n}\n' "$allowed" >>"$work/tree/$f"
line=$(($(wc -l <"$work/tree/$f") - 1))
if [ -z "$allowed" ] || "$check" --root "$work/tree" --allow "$work/allow" >"$work/out" ||
    ! grep -q "^$f:$line: " "$work/out"; then
    echo "FAIL a second \"$allowed\" in $f (expected $f:$line): $(cat "$work/out")"
    failures=$((failures + 1))
fi

echo "$row rows, $failures failure(s)"
[ "$failures" -eq 0 ]
