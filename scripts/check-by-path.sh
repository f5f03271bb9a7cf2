#!/bin/sh
# Fails when product code reaches the file system by a path outside the walks (platform/homefiles).
#
# A call that takes a path (open, fopen, stat, mkdir, chmod, rename, unlink, opendir, realpath, a
# file stream on a path, a std::filesystem call, an *at() call with AT_FDCWD, the project's own thin
# by-path helpers) follows whatever another user put at a name on the way. Product code reaches
# files through the walks (HomeFiles.h, HeldFolder.h, MadeFolder.h); a call that cannot be misled
# (a path under /proc, /dev or /sys, a folder only root may change, checked, ...) is listed in
# scripts/check-by-path.allow with the reason it is safe.
#
# Each finding is printed as "file:line: call text". To allow one, add a line to the list:
#     <file> | <call text as printed> | <why no other user can control any folder of its path>
# The call text is the call from its function's name to its closing parenthesis, comments dropped
# and white space squeezed: an entry survives edits elsewhere in the file, and a new call (or the
# same call once more: an entry allows one occurrence) is not allowed by it.
#
# Not checked: tests (*/tests/), testing/ (fixture servers, test doubles), bench/, fuzz/, the walks
# themselves (platform/homefiles), and the tools that only serve tests (tools/file_server.cpp,
# tools/fake_identity.cpp, tools/fake_ingest.cpp). Every other tool is product code: the stand-ins
# for system tools run as root for the installer, and the drivers run as root on users' paths.
#
# Usage: scripts/check-by-path.sh [--root <tree>] [--allow <list>] [--skip <glob>]... [--todo]
#   --skip leaves files matching the glob out of this run (for a look at the rest); --todo names
#   the listed calls still to be routed (entries whose reason starts with "todo:").
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 - "$here/check-by-path.allow" "$(dirname "$here")" "$@" <<'PY'
import fnmatch, os, re, subprocess, sys

allow_path, root = sys.argv[1], sys.argv[2]
args, skips, show_todo = sys.argv[3:], [], False
while args:
    if args[0] == "--todo":
        show_todo, args = True, args[1:]
        continue
    opt, val, args = args[0], args[1], args[2:]
    if opt == "--root": root = val
    elif opt == "--allow": allow_path = val
    elif opt == "--skip": skips.append(val)
    else: sys.exit("unknown option " + opt)

NOT_PRODUCT = ["*/tests/*", "tests/*", "testing/*", "bench/*", "fuzz/*", "platform/homefiles/*",
               "tools/file_server.cpp", "tools/fake_identity.cpp", "tools/fake_ingest.cpp"]

# C and POSIX calls that take a path.
LIBC = """open open64 creat creat64 fopen fopen64 freopen stat stat64 lstat lstat64 statfs statvfs
truncate truncate64 mkdir mkfifo mknod chmod lchmod chown lchown rename unlink rmdir remove link
symlink mkstemp mkostemp mkstemps mkostemps mkdtemp tmpnam tempnam opendir scandir nftw ftw realpath
canonicalize_file_name readlink access euidaccess eaccess utime utimes lutimes chdir chroot
setxattr lsetxattr getxattr lgetxattr listxattr llistxattr removexattr lremovexattr dlopen
inotify_add_watch ftok""".split()
# std::filesystem calls that reach a path (not the path's own pure operations).
STDFS = """canonical weakly_canonical relative proximate copy copy_file copy_symlink create_directory
create_directories create_hard_link create_symlink create_directory_symlink current_path equivalent
exists file_size hard_link_count last_write_time permissions read_symlink remove remove_all rename
resize_file space status symlink_status is_block_file is_character_file is_directory is_empty
is_fifo is_other is_regular_file is_socket is_symlink directory_iterator
recursive_directory_iterator directory_entry""".split()
# The project's own helpers that pass a path straight to one of the above.
# Distinctive names, matched bare or qualified:
OWN_BARE = """FileExists PathExists IsSymbolicLink GetPosixPermissions DeleteFile DeleteDirectory CopyDirectory
RenameDirectory IsFileExists IsDirectoryExists GetFileModificationTime WriteStringToFile
CreateDirectoryTree""".split()
# Common names, matched only with their owner's qualifier (vantrel's fs:: also falls under STDFS):
OWN_QUALIFIED = r"""(?:OOBEUtils::(?:GetFileSize|CopyFile|ReadFileToString|ListDirectory|FindFilesWithExtension)
|ZolFileUtils::(?:GetFileSize|CopyFile|ReadFileToString|ReadFile|RenameFile|RemoveFile)
|\bfs::(?:removeAll|isDirectory|isRegularFile|getFileSize|getModTime|openStream|listDirectory
|trylock|resizeFile))\s*\(""".replace("\n", "")
KEYWORDS = {"return", "co_return", "else", "do", "case", "throw", "not", "and", "or", "co_await"}


def blank(text, keep_strings):
    """Comments (and, unless keep_strings, string and character literals) as spaces; lines kept."""
    out, i = [], 0
    pat = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                     re.S)
    for m in pat.finditer(text):
        out.append(text[i:m.start()])
        s = m.group(0)
        if keep_strings and s[0] in "R\"'":
            out.append(s)
        else:
            out.append(re.sub(r"[^\n]", " ", s))
        i = m.end()
    out.append(text[i:])
    return "".join(out)


def close_of(code, start):
    """End of the call whose name starts at start: past its balanced parentheses, or at ; , { )."""
    depth, i = 0, start
    while i < len(code):
        c = code[i]
        if c == "(":
            depth += 1
        elif c == ")":
            if depth == 0:
                return i
            depth -= 1
            if depth == 0:
                return i + 1
        elif depth == 0 and c in ";,{":
            return i
        elif c == "{":
            return i  # a lambda's body: the call's text ends before it
        i += 1
    return i


def is_declaration(code, start):
    """A declaration or definition (a type before the name), not a call."""
    before = code[:start].rstrip()
    m = re.search(r"([A-Za-z_]\w*|[*&>])$", before)
    if not m:
        return False
    word = m.group(1)
    if (word == ">" and before.endswith("->")) or (word == "&" and before.endswith("&&")):
        return False
    return word not in KEYWORDS


def findings(rel, text):
    code = blank(re.sub(r"(?m)^[ \t]*#[ \t]*include[^\n]*", lambda m: " " * len(m.group(0)), text), False)
    shown = blank(text, True)
    names = {"stdfs": [r"(?:std|boost)::filesystem", r"(?<![\w:])filesystem"], "bare": []}
    for m in re.finditer(r"namespace\s+(\w+)\s*=\s*(?:::)?(?:std|boost)::(?:__fs::)?filesystem\s*;", code):
        names["stdfs"].append(r"(?<![\w:])" + m.group(1))
    if re.search(r"using\s+namespace\s+(?:::)?(?:std|boost)::filesystem\s*;", code):
        names["bare"] += STDFS
    names["bare"] += re.findall(r"using\s+(?:::)?(?:std|boost)::filesystem::(\w+)\s*;", code)
    prefixes = "|".join(names["stdfs"] + [r"(?<![\w:])fs"])
    patterns = [
        # libc: bare, global (::) or std::, never a member (x.open, p->stat) or another scope's.
        (r"(?:(?<![\w.:>])|(?<![\w.:>])::|(?<![\w:])std::)(?:%s)\s*\(" % "|".join(LIBC), True),
        (r"(?:%s)::(?:%s)\b\s*[({]" % (prefixes, "|".join(STDFS)), False),
        # A folder listing or entry declared with a name: fs::directory_iterator it(path).
        (r"(?:%s)::(?:recursive_directory_iterator|directory_iterator|directory_entry)\b\s*\w+\s*[({]" % prefixes,
         False),
        (r"(?<![\w.:>])(?:\w+::)*(?:%s)\s*\(" % "|".join(OWN_BARE + names["bare"]), True),
        (r"(?<![\w.>])(?:\w+::)?" + OWN_QUALIFIED, True),
        (r"(?<![\w.>])(?:std::)?(?:basic_)?[io]?fstream\b", False),
        (r"\bAT_FDCWD\b", False),
    ]
    found = {}
    for pattern, check_decl in patterns:
        for m in re.finditer(pattern, code):
            start = m.start()
            if pattern == r"\bAT_FDCWD\b":
                # The call AT_FDCWD is given to (back to the innermost open parenthesis), or else
                # the statement it is in.
                depth, i = 0, start
                while i > 0:
                    i -= 1
                    if code[i] == ")":
                        depth += 1
                    elif code[i] == "(":
                        if depth == 0:
                            start = re.search(r"[\w:]*\s*$", code[:i]).start()
                            break
                        depth -= 1
                    elif code[i] in ";{}" and depth == 0:
                        start = i + 1 + len(code[i + 1:]) - len(code[i + 1:].lstrip())
                        break
            elif check_decl and is_declaration(code, start):
                continue
            if start in found:
                continue
            end = close_of(code, start)
            args = code[start:end].partition("(")[2].rstrip(")").strip()
            if m.group(0).endswith("(") and args in ("", "true", "false"):
                continue  # no path given: a member of the same name, an end iterator
            if "std::remove" in m.group(0) and "begin" in args:
                continue  # the algorithm
            call = " ".join(shown[start:end].split())
            found[start] = (code.count("\n", 0, start) + 1, call)
    return [found[k] for k in sorted(found)]


def files():
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
        listed = out.decode().split("\0")
    except (subprocess.CalledProcessError, FileNotFoundError):
        listed = [os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs]
    for rel in sorted(listed):
        if not re.search(r"\.(c|cc|cpp|cxx|h|hh|hpp)$", rel):
            continue
        if any(fnmatch.fnmatch(rel, g) for g in NOT_PRODUCT + skips):
            continue
        if os.path.isfile(os.path.join(root, rel)):
            yield rel


allowed, todo, bad_entries = {}, set(), 0
if os.path.exists(allow_path):
    for number, line in enumerate(open(allow_path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        # The call's text may hold " | " itself: the file ends at the first, the reason starts at the last.
        file, _, rest = line.partition(" | ")
        call, _, reason = rest.rpartition(" | ")
        parts = [file.strip(), call.strip(), reason.strip()]
        if not all(parts):
            print("%s:%d: not <file> | <call text> | <reason>" % (allow_path, number))
            bad_entries += 1
            continue
        key = (parts[0], " ".join(parts[1].split()))
        allowed[key] = allowed.get(key, 0) + 1
        if parts[2].startswith("todo:"):
            todo.add(key)

bad = todo_used = 0
for rel in files():
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for line, call in findings(rel, text):
        key = (rel, call)
        if allowed.get(key, 0) > 0:
            allowed[key] -= 1
            if key in todo:
                todo_used += 1
                if show_todo:
                    print("%s:%d: todo: %s" % (rel, line, call))
            continue
        print("%s:%d: %s" % (rel, line, call))
        bad += 1
stale = [k for k, v in allowed.items() if v > 0 and not any(fnmatch.fnmatch(k[0], g) for g in skips)]
for rel, call in stale:
    print("%s: listed but not found (remove the entry): %s" % (rel, call))
if todo_used:
    print("%d listed call(s) are still to be routed through the walks (todo; --todo names them)." % todo_used)
if bad:
    print("%d call(s) reach the file system by a path outside the walks (platform/homefiles)." % bad)
    print("Reach the file through HomeFiles.h, HeldFolder.h or MadeFolder.h; or, when no other user")
    shown = os.path.relpath(allow_path, root) if allow_path.startswith(root + "/") else allow_path
    print("can control any folder of its path, add to %s:" % shown)
    print("    <file> | <call text as printed above> | <why it is safe>")
sys.exit(1 if bad or stale or bad_entries else 0)
PY
