#!/bin/sh
# Fails when product code reaches the file system by a path outside the walks (platform/homefiles).
#
# A call that takes a path (open, fopen, stat, mkdir, chmod, rename, unlink, opendir, realpath, a
# file stream on a path, a std::filesystem call, an *at() call given AT_FDCWD, a number or an absolute
# name, a program started by its path (popen, system, exec*, posix_spawn), mount, dlsym (a function
# found by name), bind and connect (a socket's address may name a file), a library's file-opening call
# such as OpenSSL's BIO_new_file, the project's own thin by-path helpers), inline assembly and a pasted
# token (##) follow whatever another user put at a name or hide what is called. Product code reaches
# files through the walks (HomeFiles.h, HeldFolder.h, MadeFolder.h) and hands a library bytes; a call
# that cannot be misled (a path under /proc, /dev or /sys, a folder only root may change, checked, ...)
# is listed in scripts/check-by-path.allow with the reason it is safe.
#
# The source look prints each finding as "file:line: call text". To allow one, add a line to the list:
#     <file> | <call text as printed> | <why no other user can control any folder of its path>
# The call text is the call from its function's name to its closing parenthesis, comments dropped
# and white space squeezed: an entry survives edits elsewhere in the file, and a new call (or the
# same call once more: an entry allows one occurrence) is not allowed by it.
#
# With --build, a second look that no spelling misleads (a macro, a pointer to a function, an alias
# or a type in a header, a library's inline helper): each product object of the build folder (from
# its compile_commands.json, else ninja's) is read with nm, and a call of a function that reaches a
# file by a name (the lists below, the std::filesystem and boost::filesystem calls that take a path,
# the file streams' opens) fails unless its pair is in scripts/check-by-path-symbols.allow:
#     <file> | <function as printed> | <why it is safe>
# where the file is the object's source. A reason starting "spelled out:" stands for the source
# look's entries of that file, which must hold a listed call of the function. The objects' code is
# read with objdump (its line tables: build with -g): each call of such a function, or of an *at()
# function, must come from a line of the tree where the source look sees that call, as often as there
# (listed, or an *at() call given a held folder); from a system header's inline code only a listed pair, and a
# table holding its address only a pair listed with its own reason. A system call's instruction
# (syscall, sysenter, int $0x80) fails. Neither look sees what a library opens through an option
# or a document (curl's CURLOPT_CAINFO, an XML parser's external entities, a file:// URI to WebKit).
#
# A function a system header emits in the object that calls such a function (or another such) is
# looked at in its turn: each call of it from the tree must be on a line where a listed call of what
# it reaches, or of itself by name, is. A line's calls count over the whole object (a lambda on it too),
# a template's instantiations once. ProcNumber is given a literal under /proc, NativeLibrary's
# GetSymbol a literal naming no function that takes a path, and its Load is listed at each call.
#
# Not checked: tests (*/tests/), testing/ (fixture servers, test doubles), bench/, fuzz/, the walks
# themselves (platform/homefiles), and the tools that only serve tests (tools/file_server.cpp,
# tools/fake_identity.cpp, tools/fake_ingest.cpp). Every other tool is product code: the stand-ins
# for system tools run as root for the installer, and the drivers run as root on users' paths. The
# build look takes product by target (CMakeFiles/<target>.dir): any object of a target not all of
# whose sources are tests' is product, a source under tests/ or made by the build too (not CMake's
# precompiled header's source).
#
# Usage: scripts/check-by-path.sh [--root <tree>] [--allow <list>] [--skip <glob>]... [--todo]
#                                 [--build <build folder> [--allow-symbols <list>]]
#   --skip leaves files matching the glob out of this run (for a look at the rest); --todo names
#   the listed calls still to be routed (entries whose reason starts with "todo:"); --build adds the
#   look at that build's objects (after the source look), which must all be built.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 - "$here/check-by-path.allow" "$(dirname "$here")" "$@" <<'PY'
import concurrent.futures, fnmatch, json, os, re, shlex, struct, subprocess, sys

allow_path, root = sys.argv[1], sys.argv[2]
symbols_allow_path = os.path.join(os.path.dirname(allow_path), "check-by-path-symbols.allow")
args, skips, show_todo, build = sys.argv[3:], [], False, None
while args:
    if args[0] == "--todo":
        show_todo, args = True, args[1:]
        continue
    if len(args) < 2:
        sys.exit("option %s needs a value" % args[0])
    opt, val, args = args[0], args[1], args[2:]
    if opt == "--root": root = val
    elif opt == "--allow": allow_path = val
    elif opt == "--allow-symbols": symbols_allow_path = val
    elif opt == "--build": build = val
    elif opt == "--skip": skips.append(val)
    else: sys.exit("unknown option " + opt)

TEST_ONLY = ["*/tests/*", "tests/*", "testing/*", "bench/*", "fuzz/*",
             "tools/file_server.cpp", "tools/fake_identity.cpp", "tools/fake_ingest.cpp"]
NOT_PRODUCT = TEST_ONLY + ["platform/homefiles/*"]

# C and POSIX calls that take a path (or a command, which names a program by path or on PATH).
LIBC = """open open64 creat creat64 fopen fopen64 freopen freopen64 stat stat64 lstat lstat64 statfs
statfs64 statvfs statvfs64 pathconf truncate truncate64 mkdir mkfifo mknod chmod lchmod chown lchown
rename unlink rmdir remove link symlink mkstemp mkostemp mkstemps mkostemps mkdtemp mktemp tmpnam
tmpnam_r tempnam opendir scandir scandir64 nftw nftw64 ftw ftw64 fts_open glob glob64 realpath
canonicalize_file_name readlink access euidaccess eaccess utime utimes lutimes chdir chroot setxattr
lsetxattr getxattr lgetxattr listxattr llistxattr removexattr lremovexattr dlopen dlmopen
inotify_add_watch ftok shm_open sem_open setmntent popen system execl execlp execle execv execvp
execvpe execve posix_spawn posix_spawnp posix_spawn_file_actions_addopen
posix_spawn_file_actions_addchdir_np mount umount umount2 mkstemp64 mkostemp64 mkstemps64 mkostemps64
fts64_open tmpfile tmpfile64 name_to_handle_at fanotify_mark open_tree wordexp catopen dlsym dlvsym
_IO_popen _IO_file_fopen _IO_proc_open utmpname utmpxname updwtmp updwtmpx acct swapon swapoff quotactl
shm_unlink sem_unlink""".split()
# A socket's address may name a file (AF_UNIX): bind, connect and a datagram sent to an address, never
# std::bind or a member.
SOCKET = ["bind", "connect", "sendto", "sendmsg", "sendmmsg"]
# Calls given a held folder and a name in it: (folder, name) argument positions. A name that is absolute,
# or a folder that is AT_FDCWD or a number, reaches a file by a path; any other call is the walks' way.
AT = {n: [(0, 1)] for n in """openat openat64 __openat_2 __openat64_2 fstatat fstatat64 newfstatat statx
mkdirat mknodat mkfifoat unlinkat readlinkat __readlinkat_chk fchmodat fchownat faccessat faccessat2
utimensat futimesat execveat scandirat scandirat64 open_tree move_mount fspick mount_setattr""".split()}
AT.update({n: [(1, 2)] for n in "__fxstatat __fxstatat64 __xmknodat symlinkat".split()})
AT.update({n: [(0, 1), (2, 3)] for n in "renameat renameat2 linkat move_mount".split()})
AT["fsopen"] = []  # a file system's type by its name: only seen

# The file-opening calls of the libraries the product links, by name: each opens what a name points
# at (OpenSSL, curl, libxml2, zlib, minizip, glib and gio, GTK, gdk-pixbuf, WebKitGTK, SQLite,
# libarchive). What a library opens through an option (curl's CURLOPT_CAINFO, a parser's external
# entities, a URI given to WebKit) is seen by neither look: hand it bytes.
LIBRARY = """BIO_new_file BIO_append_filename X509_STORE_load_file X509_STORE_load_file_ex
X509_STORE_load_path X509_STORE_load_store X509_STORE_load_store_ex X509_STORE_load_locations
X509_STORE_load_locations_ex X509_STORE_set_default_paths X509_STORE_set_default_paths_ex
X509_LOOKUP_load_file_ex X509_LOOKUP_add_store X509_LOOKUP_load_store SSL_CTX_load_verify_locations
SSL_CTX_load_verify_file SSL_CTX_load_verify_dir SSL_CTX_load_verify_store
SSL_CTX_set_default_verify_paths SSL_CTX_set_default_verify_file SSL_CTX_set_default_verify_dir
SSL_CTX_use_certificate_file SSL_CTX_use_certificate_chain_file SSL_CTX_use_PrivateKey_file
SSL_CTX_use_RSAPrivateKey_file SSL_use_certificate_file SSL_use_certificate_chain_file
SSL_use_PrivateKey_file SSL_use_RSAPrivateKey_file SSL_load_client_CA_file
SSL_add_file_cert_subjects_to_stack SSL_add_dir_cert_subjects_to_stack CONF_modules_load_file
CONF_modules_load_file_ex NCONF_load CONF_load RAND_load_file RAND_write_file OSSL_STORE_open
OSSL_STORE_open_ex curl_mime_filedata curl_formadd xmlReadFile xmlParseFile xmlCtxtReadFile
xmlRecoverFile xmlSAXUserParseFile xmlCreateFileParserCtxt xmlCreateURLParserCtxt xmlSaveFile
xmlSaveFormatFile xmlSaveFileEnc xmlSaveFormatFileEnc xmlSaveToFilename xmlReaderForFile
xmlNewTextReaderFilename xmlNewTextWriterFilename xmlParserInputBufferCreateFilename
xmlOutputBufferCreateFilename htmlReadFile htmlParseFile xmlLoadCatalog xmlLoadCatalogs gzopen
gzopen64 unzOpen unzOpen64 unzOpen2 unzOpen2_64 zipOpen zipOpen64 zipOpen2 zipOpen2_64 zipOpen3
zipOpen3_64 g_file_new_for_path g_file_new_for_commandline_arg g_file_new_for_commandline_arg_and_cwd
g_file_new_for_uri g_file_parse_name g_file_get_contents g_file_set_contents g_file_set_contents_full
g_file_test g_file_open_tmp g_mkstemp g_mkstemp_full g_mkdtemp g_mkdtemp_full g_dir_make_tmp
g_dir_open g_mkdir_with_parents g_open g_creat g_fopen g_freopen g_stat g_lstat g_access g_chmod
g_mkdir g_rename g_remove g_rmdir g_unlink g_utime g_chdir g_key_file_load_from_file
g_key_file_load_from_dirs g_key_file_load_from_data_dirs g_key_file_save_to_file g_mapped_file_new
g_io_channel_new_file g_spawn_async g_spawn_async_with_pipes g_spawn_async_with_pipes_and_fds
g_spawn_async_with_fds g_spawn_sync g_spawn_command_line_sync g_spawn_command_line_async
g_find_program_in_path g_module_open g_module_open_full g_subprocess_new g_subprocess_newv
g_subprocess_launcher_spawn g_subprocess_launcher_spawnv g_app_info_create_from_commandline
g_desktop_app_info_new_from_filename g_resource_load g_settings_schema_source_new_from_directory
gdk_pixbuf_new_from_file gdk_pixbuf_new_from_file_at_size gdk_pixbuf_new_from_file_at_scale
gdk_pixbuf_save gdk_pixbuf_savev gdk_pixbuf_get_file_info gdk_pixbuf_animation_new_from_file
gtk_image_new_from_file gtk_image_set_from_file gtk_window_set_icon_from_file
gtk_window_set_default_icon_from_file gtk_css_provider_load_from_path gtk_builder_add_from_file
gtk_builder_new_from_file gtk_icon_theme_append_search_path gtk_icon_theme_prepend_search_path
gtk_icon_theme_set_search_path gtk_rc_parse gtk_file_chooser_set_filename
gtk_file_chooser_set_current_folder gtk_file_chooser_select_filename
webkit_cookie_manager_set_persistent_storage webkit_web_context_set_web_extensions_directory
webkit_web_context_set_favicon_database_directory webkit_web_context_set_disk_cache_directory
sqlite3_open sqlite3_open16 sqlite3_open_v2 archive_read_open_filename archive_read_open_filename_w
archive_read_open_filenames archive_read_open_file archive_write_open_filename
archive_write_open_filename_w archive_write_open_file archive_read_disk_open archive_read_disk_open_w
archive_write_disk_new g_file_new_build_filename g_file_new_build_filenamev g_vfs_get_file_for_path
sqlite3_load_extension xmlSchemaNewParserCtxt xmlRelaxNGNewParserCtxt xmlSAXParseFile BIO_s_file
X509_LOOKUP_file X509_LOOKUP_hash_dir X509_LOOKUP_ctrl X509_load_cert_file X509_load_cert_file_ex
X509_load_crl_file X509_load_cert_crl_file X509_load_cert_crl_file_ex OSSL_LIB_CTX_load_config
OSSL_PROVIDER_load OSSL_PROVIDER_load_ex OSSL_PROVIDER_try_load OSSL_PROVIDER_try_load_ex
OSSL_PROVIDER_set_default_search_path DSO_load htmlSaveFile htmlSaveFileEnc htmlSaveFileFormat
htmlCtxtReadFile xmlSchemaValidateFile xmlNewInputFromFile
g_bookmark_file_load_from_file g_bookmark_file_load_from_data_dirs g_bookmark_file_to_file
g_file_read_link""".split()
# Only in the symbols: what the headers spell as the calls above (fortified and old stat forms), and
# syscall, whose number may be one that takes a path.
SYMBOL_ONLY = """__open_2 __open64_2 __realpath_chk __readlink_chk __xstat __xstat64 __lxstat __lxstat64
__xmknod __open __open64 _IO_fopen syscall""".split()
# System calls by number that take no path (any other number is a call to look at).
SAFE_SYSCALLS = """capget capset clone clone3 close_range getgroups getresgid getresuid gettid ioprio_set
keyctl pidfd_getfd pidfd_open pidfd_send_signal quotactl_fd setgroups setresgid setresuid""".split()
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
STREAM_TYPE = r"(?<![\w.>])(?:std::)?(?:basic_)?(?:[io]?fstream|filebuf)\b"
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
        elif s[0] in "R\"'":
            # A literal keeps its quotes: a call given only a literal is still given something.
            q = 1 if s[0] == "R" else 0
            out.append(s[:q + 1] + re.sub(r"[^\n]", " ", s[q + 1:-1]) + s[-1])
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
        (r"(?:(?<![\w.:>])|(?<![\w.:>])::|(?<![\w:])std::)(?:%s)\s*\(" % "|".join(LIBC + LIBRARY), True),
        # A system call by number, but for the numbers that take no path.
        (r"(?<![\w.:>])(?:::)?syscall\s*\((?!\s*(?:SYS_|__NR_)(?:%s)\s*[,)])" % "|".join(SAFE_SYSCALLS), False),
        # pugixml's document read or written by name.
        (r"(?<=[.>])\s*(?:load_file|save_file)\s*\(", False),
        (r"(?:%s)::(?:%s)\b\s*[({]" % (prefixes, "|".join(STDFS)), False),
        # A folder listing or entry declared with a name: fs::directory_iterator it(path).
        (r"(?:%s)::(?:recursive_directory_iterator|directory_iterator|directory_entry)\b\s*\w+\s*[({]" % prefixes,
         False),
        (r"(?<![\w.:>])(?:\w+::)*(?:%s)\s*\(" % "|".join(OWN_BARE + names["bare"]), True),
        (r"(?<![\w.>])(?:\w+::)?" + OWN_QUALIFIED, True),
        (STREAM_TYPE, False),
        (r"\bAT_FDCWD\b", False),
        (r"(?:(?<![\w.:>])|(?<![\w.:>])::)(?:%s)\s*\(" % "|".join(SOCKET), True),
        # Inline assembly (a system call by its instruction) and a token pasted (a name no look sees).
        (r"(?<![\w.:>])(?:asm|__asm__|__asm)\b", False),
        (r"##", False),
        # A line directive (the line tables then name another file) and code made at run time.
        (r"(?m)^[ \t]*#[ \t]*(?:line\b|\d)", False),
        (r"\bPROT_EXEC\b", False),
    ]
    if re.search(STREAM_TYPE, code):
        # A file stream's open, in a file that names one.
        patterns.append((r"\b\w+\s*(?:\.|->)\s*open\s*\(", False))
    found, seen = {}, []
    for m in re.finditer(r"(?:(?<![\w.:>])|(?<![\w.:>])::)(%s)\s*\(" % "|".join(AT), code):
        if is_declaration(code, m.start()):
            continue
        end = close_of(code, m.start())
        line, call = code.count("\n", 0, m.start()) + 1, " ".join(shown[m.start():end].split())
        seen.append((line, call))
        args = arguments(code, m.end() - 1)
        for folder, name in AT[m.group(1)]:
            if folder is not None and folder < len(args) and is_number(code[slice(*args[folder])], code):
                found[m.start()] = (line, call)
            if name < len(args) and is_absolute(shown[slice(*args[name])], shown):
                found[m.start()] = (line, call)
    for m in re.finditer(r"(?<![\w.:>])(?:::)?syscall\s*\(\s*(?:SYS_|__NR_)(?:%s)\s*[,)]" % "|".join(SAFE_SYSCALLS), code):
        seen.append((code.count("\n", 0, m.start()) + 1, " ".join(shown[m.start():close_of(code, m.start())].split())))
    for pattern, check_decl in patterns:
        for m in re.finditer(pattern, code):
            start = m.start()
            if pattern in ("##", r"(?m)^[ \t]*#[ \t]*(?:line\b|\d)", r"\bPROT_EXEC\b"):
                # The line it is on, from its first word to its end.
                start = code.rfind("\n", 0, start) + 1
                start += len(code[start:]) - len(code[start:].lstrip(" \t"))
                end = code.find("\n", start)
                found.setdefault(start, (code.count("\n", 0, start) + 1, " ".join(shown[start:end].split())))
                continue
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
    # The project's helpers that take a name whose entries' reasons bound what they are given: checked
    # here at each call. ProcNumber reads a file under /proc; NativeLibrary's GetSymbol finds a function
    # by name (never one that takes a path); its Load loads a library by name (each call listed).
    helpers = [(r"(?<![\w.:>])(?:\w+::)*ProcNumber\s*\(", lambda t: t.startswith("/proc/") and not is_escaping(t[1:])),
               (r"(?:\.|->)\s*GetSymbol\s*\(", lambda t: bool(re.fullmatch(r"\w+", t)) and not takes_path(t)
                and t not in AT and not t.startswith("_"))]
    if re.search(r"\bNativeLibrary\b", code):
        helpers.append((r"(?:\.|->)\s*Load\s*\(", lambda t: False))
    for pattern, sound in helpers:
        for m in re.finditer(pattern, code):
            start = m.start() + len(m.group(0)) - len(m.group(0).lstrip(".->").lstrip())
            if is_declaration(code, start):
                continue
            args = arguments(code, m.end() - 1)
            given = shown[slice(*args[0])].strip() if args else ""
            literal = re.fullmatch(r'"([^"\\]*)"', given)
            if literal and sound(literal.group(1)):
                continue
            found.setdefault(start, (code.count("\n", 0, start) + 1, " ".join(shown[start:close_of(code, start)].split())))
    return [found[k] for k in sorted(found)], seen


def arguments(code, paren):
    """The spans of a call's arguments, its opening parenthesis at paren."""
    spans, depth, begin = [], 0, paren + 1
    for i in range(paren, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                spans.append((begin, i))
                break
        elif c == "," and depth == 1:
            spans.append((begin, i))
            begin = i + 1
    return [s for s in spans if code[s[0]:s[1]].strip()]


def is_number(arg, code):
    """A folder given as a number (AT_FDCWD is -100): a numeric or character literal in it (but in an
    index, fds[0]), or a name the file sets to a number anywhere (a variable, a constant, an enum
    member, a macro)."""
    text = re.sub(r"\[[^\[\]]*\]", "", arg)
    if "'" in text or re.search(r"(?<![\w.])\.?\d", text):
        return True
    text = re.sub(r"\b(?:static_cast|int|long|short|unsigned|signed|const)\b|[<>()\s]", "", text)
    word = re.fullmatch(r"[-~+!]*([A-Za-z_]\w*)", text)
    # -1 only marks a descriptor not open (a call given it fails with EBADF).
    return bool(word) and any(re.sub(r"[\s()]", "", m.group(1)) != "-1" for m in re.finditer(
        r"(?:(?<![\w.>])%s\s*(?:=|\{|\()|#\s*define\s+%s\b)([-~+!(\s]*(?:\d[\w.]*|'|\.\d))"
        % (word.group(1), word.group(1)), code))


LITERAL = r'(?:u8|L|u|U)?R?"(?:[^(\s"]*\()?([^"]*)'


def is_escaping(literal):
    """A name that starts at the root or climbs out of its folder (a ".." part)."""
    return literal.startswith("/") or bool(re.search(r"(?:^|/)\.\.(?:/|$)", literal))


def is_absolute(arg, shown):
    """A name that is a literal starting with "/" or holding a ".." part (or a name the file gives
    such a literal)."""
    text = re.sub(r"^(?:\s|\(|\b(?:const_cast|static_cast|reinterpret_cast)<[^>]*>\s*\(|\((?:const\s+)?char\s*\*\s*\)"
                  r"|\bstd::(?:string|string_view)\s*[({])*", "", arg)
    literal = re.match(LITERAL, text)
    if literal:
        return is_escaping(literal.group(1))
    word = re.match(r"^(\w+)\s*(?:\.\s*(?:c_str|data)\s*\(\s*\))?[\s)]*$", text)
    return bool(word) and any(is_escaping(m.group(1)) for m in re.finditer(
        r"\b%s\s*(?:\[\s*\]\s*)?(?:=|\{|\()\s*(?:std::string\s*[({]\s*)?%s" % (word.group(1), LITERAL), shown))


def tree_files(tree):
    try:
        out = subprocess.run(["git", "-C", tree, "ls-files", "-z"], check=True, capture_output=True).stdout
        return [f for f in out.decode().split("\0") if f]
    except (subprocess.CalledProcessError, FileNotFoundError):
        return [os.path.relpath(os.path.join(d, f), tree) for d, _, fs in os.walk(tree) for f in fs]


# Every C and C++ source and header (an included .inl or .tcc is compiled as much as a .cpp).
SOURCE = r"\.(?:c|cc|cp|cpp|cxx|c\+\+|C|cppm|ixx|h|hh|hpp|hxx|h\+\+|H|inl|ipp|tcc|tpp|txx|inc|def|ii|i)$"


def files():
    for rel in sorted(tree_files(root)):
        if not re.search(SOURCE, rel):
            continue
        if any(fnmatch.fnmatch(rel, g) for g in NOT_PRODUCT + skips):
            continue
        if os.path.isfile(os.path.join(root, rel)):
            yield rel


def read_list(path, bad_entries):
    """The entries of an allow list: {(file, text): count}, the todo keys, and the bad lines printed."""
    listed, todo = {}, set()
    if not os.path.exists(path):
        return listed, todo, bad_entries
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        # The call's text may hold " | " itself: the file ends at the first, the reason starts at the last.
        file, _, rest = line.partition(" | ")
        call, _, reason = rest.rpartition(" | ")
        parts = [file.strip(), call.strip(), reason.strip()]
        if not all(parts):
            print("%s:%d: not <file> | <call text> | <reason>" % (path, number))
            bad_entries += 1
            continue
        key = (parts[0], " ".join(parts[1].split()))
        listed[key] = listed.get(key, 0) + 1
        if parts[2].startswith("todo:"):
            todo.add(key)
    return listed, todo, bad_entries


# The symbol look: what each product object file calls, whatever its source's spelling (a macro, a
# pointer to a function, an alias in a header, a library's inline helper).
STDFS_SYMBOLS = set(STDFS) | {"temp_directory_path", "directory_iterator_construct",
                              "recursive_directory_iterator_construct", "create_directory_symlink"}
LIBRARY_MEMBERS = re.compile(
    r"^(?:tinyxml2::XMLDocument::(?:LoadFile|SaveFile)\(char const\*"
    r"|pugi::xml_document::(?:load_file|save_file)\((?:char|wchar_t) const\*)")
FILE_STREAM = re.compile(
    r"^std::(?:basic_(?:i|o|)fstream<[^()]*>::(?:basic_(?:i|o|)fstream|open)"
    r"\((?:char const\*|wchar_t const\*|std::(?:__cxx11::)?basic_string|std::filesystem::)"
    r"|basic_filebuf<[^()]*>::open\()")


def plain_name(symbol):
    """A demangled name without template arguments, ABI tags, inline namespaces or parameters."""
    name = symbol.split("(", 1)[0] if not symbol.startswith("operator") else symbol
    name = re.sub(r"\[abi:\w+\]", "", name)
    while True:
        stripped = re.sub(r"<[^<>]*>", "", name)
        if stripped == name:
            break
        name = stripped
    return re.sub(r"::__cxx11::|::__fs::|::__1::", "::", name).strip()


def takes_path(symbol):
    """The plain name of a function that reaches a file by a name, or None."""
    if symbol in LIBC or symbol in LIBRARY or symbol in SYMBOL_ONLY or symbol in SOCKET:
        return symbol
    if "(" not in symbol:
        return None
    name = plain_name(symbol)
    fs = re.match(r"^(?:std|boost)::filesystem::(?:detail::)?(\w+)(?:::(\w+))?$", name)
    if fs:
        head, member = fs.group(1), fs.group(2)
        params = symbol.split("(", 1)[1]
        if member is None and head in STDFS_SYMBOLS and "path const&" in params:
            return name
        if member is not None and member == head and head.endswith("directory_iterator") \
                and "path const&" in params:
            return name
        return None
    if FILE_STREAM.match(symbol) or LIBRARY_MEMBERS.match(symbol):
        return name
    return None


# An entry of the symbol list whose reason starts so stands for the calls of the source look's list: the
# source look must find at least one listed call of the function in that file.
SPELLED = "spelled out:"


def spelled_as(name):
    """How a call of the function the symbol names is spelled in the source look's call text."""
    stream = re.match(r"^std::basic_(i|o|)(fstream|filebuf)", name)
    if stream:
        member = r"|(?:\.|->)\s*open\s*\(" if name.endswith("::open") else ""
        return r"\b(?:basic_)?%s%s\b%s" % (stream.groups() + (member,))
    if re.match(r"^(?:std|boost)::filesystem::", name):
        return r"(?:\b\w*fs|filesystem)::\w+"  # inline helpers (exists, is_directory) call status
    return r"(?<!\w)%s\s*\(" % re.escape(SPELLING.get(name, name).split("::")[-1])


# What a header makes of a call (fortified and old forms).
SPELLING = {"__open_2": "open", "__open64_2": "open64", "__open": "open", "__open64": "open64",
            "__realpath_chk": "realpath", "__readlink_chk": "readlink", "__xstat": "stat", "__xstat64": "stat64",
            "__lxstat": "lstat", "__lxstat64": "lstat64", "__xmknod": "mknod", "_IO_fopen": "fopen",
            "__openat_2": "openat", "__openat64_2": "openat64", "__readlinkat_chk": "readlinkat",
            "__fxstatat": "fstatat", "__fxstatat64": "fstatat64", "__xmknodat": "mknodat"}


def objects_of(build_dir):
    """(object, source) for each compiled source of the build folder."""
    commands = os.path.join(build_dir, "compile_commands.json")
    if os.path.exists(commands):
        entries = json.load(open(commands))
    else:
        out = subprocess.run(["ninja", "-C", build_dir, "-t", "compdb"], check=True, capture_output=True)
        entries = json.loads(out.stdout)
    for e in entries:
        obj = e.get("output")
        if obj is None:
            words = shlex.split(e["command"]) if "command" in e else e["arguments"]
            obj = words[words.index("-o") + 1] if "-o" in words else None
        if obj is None:
            continue
        yield (os.path.join(e["directory"], obj), os.path.join(e["directory"], e["file"]))


def symbol_findings(build_dir):
    """[(file, name, object)] for each product object's call of a function that takes a path; the
    objects that are not built; what each built object holds: {object: (file, its undefined symbols)};
    and the tree the build was made from with its files."""
    # Sources are named from the tree the build folder was made from (else from --root).
    real_root = os.path.realpath(root)
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        for line in open(cache, encoding="utf-8", errors="replace"):
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                real_root = os.path.realpath(line.split("=", 1)[1].strip())
    tracked = set(tree_files(real_root))
    # Product is what a target that is not a test's builds (its objects' folder, CMakeFiles/<target>.dir,
    # names it): every source of it, one under tests/ or one the build made too. A target is a test's
    # when all its sources are; an object of no target is taken by its source's path.
    targets, product = {}, {}
    for obj, source in objects_of(build_dir):
        rel = os.path.relpath(os.path.realpath(source), real_root)
        if re.match(r"^cmake_pch\.", os.path.basename(rel)):
            continue  # CMake's precompiled header's source: the headers, compiled once
        made = re.search(r"(?:^|/)CMakeFiles/([^/]+)\.dir/", os.path.relpath(obj, build_dir))
        targets.setdefault(made.group(1) if made else obj, []).append((os.path.normpath(obj), rel))
    for objs in targets.values():
        if all(any(fnmatch.fnmatch(rel, g) for g in TEST_ONLY) for _, rel in objs):
            continue
        for obj, rel in objs:
            walks = fnmatch.fnmatch(rel, "platform/homefiles/*") and not fnmatch.fnmatch(rel, "*/tests/*")
            if not walks and not any(fnmatch.fnmatch(rel, g) for g in skips):
                product.setdefault(obj, rel)
    missing = sorted(o for o in product if not os.path.exists(o))
    present = sorted(o for o in product if os.path.exists(o))

    def undefined(chunk):
        out = subprocess.run(["nm", "-u", "-C", "-A"] + chunk, capture_output=True, text=True, errors="replace")
        if out.returncode != 0:
            sys.exit("nm failed: " + out.stderr.strip())
        return out.stdout.splitlines()

    found, held = {}, {o: (product[o], set()) for o in present}
    for lines in POOL.map(undefined, [present[i:i + 40] for i in range(0, len(present), 40)]):
        for line in lines:
            m = re.match(r"^(.*?):\s+U (.*)$", line)
            if not m:
                continue
            obj, symbol = os.path.normpath(m.group(1)), m.group(2).strip()
            held[obj][1].add(symbol)
            name = takes_path(symbol)
            if name:
                found.setdefault((product[obj], name), obj)
    return [(rel, name, obj) for (rel, name), obj in sorted(found.items())], missing, held, real_root, tracked


def elf_sections(path):
    """{name: (flags, bytes)} of an ELF object's sections (bytes only of code)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        sys.exit("%s: not a 64-bit ELF object" % path)
    end = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(end + "Q", data, 0x28)
    entsize, count, names_at = struct.unpack_from(end + "HHH", data, 0x3a)
    heads = [struct.unpack_from(end + "IIQQQQIIQQ", data, shoff + i * entsize) for i in range(count)]
    names = heads[names_at]
    names = data[names[4]:names[4] + names[5]]
    sections = {}
    for name_at, kind, flags, _, offset, size, _, _, _, _ in heads:
        name = names[name_at:names.index(b"\0", name_at)].decode(errors="replace")
        code = data[offset:offset + size] if flags & 4 and kind != 8 else b""
        sections[name] = (flags, code)
    return sections


# A system call made by its instruction: no look sees which.
TRAP_BYTES = (b"\x0f\x05", b"\x0f\x34", b"\xcd\x80")
TRAP = re.compile(r"^(?:(?:lock|rep\w*|data16|addr32|rex\S*|[c-gs]s|notrack|bnd)\s+)*(syscall|sysenter|int\s+\$0x80)\b")


def target(value):
    """The symbol of a relocation's value as objdump prints it (the addend dropped)."""
    at = value.rfind("0x")
    if at > 0 and value[at - 1] in "+-" and all(c in "0123456789abcdef" for c in value[at + 2:]):
        return value[:at - 1]
    return value


def code_look(obj, watched, real_root, tracked):
    """Where obj uses the watched functions and makes system calls: [(kind, section, (file, line) or
    None, function or instruction[, function calling])], kind "code", "data" (a table holding a
    function's address) or "trap" (a system call's instruction); whether obj has line tables; and the
    functions a system header emitted in obj that call a watched function, themselves or through
    other such functions: {function: the watched function}."""
    sections = elf_sections(obj)
    code = {n for n, (flags, _) in sections.items() if flags & 4}
    traps = {n for n, (_, b) in sections.items() if any(t in b for t in TRAP_BYTES)}
    calls, uses, looked, header = {}, [], set(), {}
    if watched:
        out = subprocess.run(["objdump", "-r", "-C", obj], capture_output=True, text=True, errors="replace").stdout
        section = None
        for line in out.splitlines():
            if line.startswith("RELOCATION RECORDS FOR ["):
                section = line[len("RELOCATION RECORDS FOR ["):-2]
                continue
            words = line.split(None, 2)
            if len(words) < 3 or not words[1].startswith("R_"):
                continue
            if section in code:
                calls.setdefault(section, set()).add(target(words[2]))
            elif target(words[2]) in watched and sections.get(section, (0,))[0] & 2:
                uses.append(("data", section, None, target(words[2])))  # loaded data: a table holding the address
    # The lines only where a call is to be placed (they take the most time), again for the sections
    # calling a header's function found to call one; the instructions of every section whose bytes
    # might hold a system call's.
    want = set(watched)
    while True:
        look = {n for n, called in calls.items() if called & want} - looked
        if not look:
            break
        looked |= look
        found = disassemble(obj, look, ["-l", "-r"], want)
        uses += found
        for kind, _, where, symbol, *function in found:
            if kind == "code" and isinstance(where, tuple) and function[0] not in want \
                    and tree_file(where[0], real_root, tracked) is None:
                header[function[0]] = header.get(symbol, symbol)
        want |= set(header)
    if traps - looked:
        uses += disassemble(obj, traps - looked, [], set())
    return uses, ".debug_line" in sections, header


def disassemble(obj, sections_now, lines, watched):
    """The calls of the watched functions and the system calls' instructions of those sections."""
    words = ["objdump", "-d", "-C", "--no-show-raw-insn"] + lines
    for section in sorted(sections_now):
        words += ["-j", section]
    out = subprocess.run(words + [obj], capture_output=True, text=True, errors="replace").stdout
    uses, section = [], None
    where = function = None
    for line in out.splitlines():
        first = line[:1]
        if first == "\t":  # a relocation, after its instruction
            symbol = target(line.split(None, 2)[-1])
            if symbol in watched:
                uses.append(("code", section, where, symbol, function))
        elif first == " ":  # an instruction
            if "sys" in line or "$0x80" in line:
                trap = TRAP.match(line.partition(":")[2].strip())
                if trap:
                    uses.append(("trap", section, where, trap.group(1)))
        elif line.startswith("Disassembly of section "):
            section, where = line[len("Disassembly of section "):].rstrip(":"), None
        elif line.endswith(">:") and re.match(r"^[0-9a-f]+ <.*>:$", line):
            function = line.split("<", 1)[1][:-2]
            where = None if lines else function
        elif first:  # a line table's place: <file>:<line>[ (discriminator <n>)]
            file, _, number = line.partition(" (discriminator ")[0].rpartition(":")
            if number.isdigit():
                where = (file, int(number))
    return uses


def tree_file(where, real_root, tracked):
    """The tree's file of a line table's path (its prefix mangled by -fdebug-prefix-map), or None for a
    file outside the tree (a system header)."""
    path = os.path.normpath(where)
    if os.path.isabs(path):
        rel = os.path.relpath(os.path.realpath(path), real_root)
        return None if rel.startswith("../") else rel
    parts = path.split("/")
    for i in range(len(parts)):
        if "/".join(parts[i:]) in tracked:
            return "/".join(parts[i:])
    return path


def on_line(name):
    """How a call of the function is spelled on the line its call was compiled from."""
    fs = re.match(r"^(?:std|boost)::filesystem::(?:detail::)?(\w+)", name)
    if fs:
        return r"(?:\b\w*fs|filesystem)::(?:\w+::)*%s\b|(?<![\w:])%s\s*[({]" % (fs.group(1), fs.group(1))
    return spelled_as(name)


POOL = concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4)
allowed, todo, bad_entries = {}, set(), 0
allowed, todo, bad_entries = read_list(allow_path, bad_entries)

bad = todo_used = 0
spelled = {}  # the calls the source look found and the list allowed, by file
on_lines = {}  # those calls and the calls it sees and takes (an *at call given a held folder), by line
for rel in files():
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        text = f.read()
    calls, seen = findings(rel, text)
    for line, call in seen:
        on_lines.setdefault((rel, line), []).append(call)
    for line, call in calls:
        key = (rel, call)
        if allowed.get(key, 0) > 0:
            allowed[key] -= 1
            spelled.setdefault(rel, []).append(call)
            on_lines.setdefault((rel, line), []).append(call)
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
bad_symbols = missing = 0
if build is not None:
    symbols_allowed, _, bad_entries = read_list(symbols_allow_path, bad_entries)
    symbols_spelled = set()
    for number, line in enumerate(open(symbols_allow_path, encoding="utf-8") if os.path.exists(symbols_allow_path) else [], 1):
        parts = [x.strip() for x in line.split(" | ")]
        if len(parts) >= 3 and parts[-1].startswith(SPELLED):
            symbols_spelled.add((parts[0], parts[1]))
    symbols, unbuilt, held, real_root, tracked = symbol_findings(build)
    for rel in unbuilt[:5]:
        print("%s: not built (build the product first)" % os.path.relpath(rel, build))
    missing = len(unbuilt)
    if missing > 5:
        print("... and %d more not built" % (missing - 5))
    for rel, name, obj in symbols:
        key = (rel, name)
        if key in symbols_allowed:
            symbols_allowed[key] = 0
            if key in symbols_spelled and not any(re.search(spelled_as(name), c) for c in spelled.get(rel, [])):
                print("%s: %s is listed as spelled out, but the source look finds no listed call of it" % (rel, name))
                bad_symbols += 1
            continue
        print("%s: calls %s (%s)" % (rel, name, os.path.relpath(obj, build)))
        bad_symbols += 1
    # Each call of a watched function in code: on a line of the tree where the source look sees it
    # spelled; from a system header's code or in a table of data, only a listed pair.
    objects = sorted(held)
    watched = [{s for s in held[o][1] if takes_path(s) or s in AT} for o in objects]
    listed = set(symbols_allowed)
    looks = POOL.map(lambda o, w: code_look(o, w, real_root, tracked), objects, watched)
    for obj, watch, (uses, lines, header) in zip(objects, watched, looks):
        rel, named = held[obj][0], set()
        calls = {}  # per line and function called, per function emitted: how many calls

        def count(line_and_called, emitted):
            """The calls of a line over the object (a lambda on it is its own function); the copies of a
            template's instantiations count once."""
            per = calls.setdefault(line_and_called, {})
            per[emitted] = per.get(emitted, 0) + 1
            most = {}
            for each, n in per.items():
                template = each
                while True:
                    stripped = re.sub(r"<[^<>]*>", "", template)
                    if stripped == template:
                        break
                    template = stripped
                template = re.sub(r"\([^()]*\)[\s\w&]*$", "", template)  # and its parameters
                most[template] = max(most.get(template, 0), n)
            return sum(most.values())
        for kind, section, where, symbol, *function in uses:
            name = takes_path(symbol) or symbol
            base = header.get(symbol)
            if kind == "trap":
                place = "%s:%d" % where if isinstance(where, tuple) else "%s (%s)" % (where, section)
                message = "%s: the instruction %s at %s: a system call no look sees" % (
                    rel, " ".join(symbol.split()), place)
            elif kind == "data":
                if (rel, name) in listed and (rel, name) not in symbols_spelled:
                    continue
                message = "%s: holds the address of %s in %s (a table of functions): list the pair with " \
                          "its reason" % (rel, name, section)
            elif where is None and not lines:
                message = "%s: no line table in %s (the look needs each call's line: build with -g)" % (
                    rel, os.path.relpath(obj, build))
            elif where is None:
                message = "%s: calls %s in %s where no line is" % (rel, name, section)
            else:
                file = tree_file(where[0], real_root, tracked)
                if file is None and base is not None:
                    continue  # a header's function calling another: its calls from the tree are looked at
                if file is None:
                    if (rel, name) in listed:
                        continue  # a system header's inline code: the pair's entry stands for it
                    message = "%s: calls %s from %s:%d, outside the tree, with no entry" % (rel, name, *where)
                elif any(fnmatch.fnmatch(file, g) for g in ["platform/homefiles/*"] + skips):
                    continue  # the walks
                elif base is not None:
                    # A system header's function that calls one: called where a listed call of the one
                    # it calls, or of itself by its name, is.
                    own = r"(?<!\w)%s\b" % re.escape(plain_name(symbol).split("::")[-1])
                    seen = sum(1 for c in on_lines.get((file, where[1]), [])
                               if re.search(on_line(base), c) or re.search(own, c))
                    if seen and count((file, where[1], symbol), function[0]) <= seen:
                        continue
                    message = "%s: calls %s (from a system header, which calls %s) at %s:%d where no listed call is" % (
                        rel, plain_name(symbol), takes_path(base) or base, file, where[1])
                else:
                    seen = sum(1 for c in on_lines.get((file, where[1]), []) if re.search(on_line(name), c))
                    if seen and count((file, where[1], name), function[0]) <= seen:
                        continue
                    how = "spelled" if name in AT and not takes_path(symbol) else "listed"
                    message = "%s: calls %s at %s:%d " % (rel, name, file, where[1]) + (
                        "more often than the %d %s call(s) there" % (seen, how) if seen else "where no %s call is" % how)
            if message not in named:
                named.add(message)
                print(message)
                bad_symbols += 1
    for (rel, name), left in symbols_allowed.items():
        if left and not any(fnmatch.fnmatch(rel, g) for g in skips):
            print("%s: listed but not called (remove the entry): %s" % (rel, name))
            stale.append((rel, name))
if todo_used:
    print("%d listed call(s) are still to be routed through the walks (todo; --todo names them)." % todo_used)
if bad:
    print("%d call(s) reach the file system by a path outside the walks (platform/homefiles)." % bad)
    print("Reach the file through HomeFiles.h, HeldFolder.h or MadeFolder.h; or, when no other user")
    shown = os.path.relpath(allow_path, root) if allow_path.startswith(root + "/") else allow_path
    print("can control any folder of its path, add to %s:" % shown)
    print("    <file> | <call text as printed above> | <why it is safe>")
if bad_symbols:
    shown = os.path.relpath(symbols_allow_path, root) if symbols_allow_path.startswith(root + "/") \
        else symbols_allow_path
    print("%d call(s) in the objects reach a file by a name outside the walks, or hide what they call." % bad_symbols)
    print("Route the call through platform/homefiles (hand a library bytes, not a name); or, when no")
    print("other user can control any folder of what it reaches, add to %s:" % shown)
    print("    <file> | <function as printed above> | <why it is safe>")
sys.exit(1 if bad or stale or bad_entries or bad_symbols or missing else 0)
PY
