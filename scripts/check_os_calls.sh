#!/usr/bin/env bash
# Fails when library code outside the sys_ layer calls the operating system directly.
#
# Only the sys_ sources may call the OS; everything else goes through their sys_ functions (or
# the Lock types). The sys_ sources, each named by its path:
#   src/vorn_sys_*.cpp               new OS glue goes here (or in a sys_ file below)
#   src/vorn_networking.cpp          sockets, poll
#   src/vorn_networking_local.cpp    local (Unix-domain) sockets
#   src/vorn_networking_names.cpp    name and service resolution
#   src/vorn_networking_udp.cpp      datagram sockets
#   src/vorn_threading.cpp           threads, conditions
#   src/vorn_mutex.cpp               mutexes
#   src/vorn_time.cpp                clocks, broken-down time
#   src/vorn_file.cpp                whole-file reads and writes
#   src/vorn_os_utils.cpp            process information, hex dumps to a FILE
#   src/vorn_dll.cpp                 library entry and exit
#   include/vorn/sys/*.h             the sys_ interface (inline wrappers)
# Protocol code is checked like any other: the SOCKS client's glue (src/vorn_networking_socks.cpp)
# reaches the network only through sys_ functions, and its message code
# (src/vorn_socks_protocol.cpp) is one of the PURE_SOURCES, which call no sys_ function either.
# Extend SYS_SOURCES below to add one.
# STDIO_USERS may call the C stdio functions (and nothing else banned), each for its reason.
#
# Checked: src/*.cpp, src/*.h and include/vorn/**/*.h (tests and tools may call the OS).
# Banned: sockets, files, stdio streams, environment, processes, signals, sleeps, clocks and
# calendar time (see BANNED and STDIO below).
# Flagged: a call of a banned name (BANNED below) written bare, as ::name( or as std::name(,
# and any use of errno. Not flagged: member and qualified calls (buf.write(, p->close(,
# Logger::open(), declarations (`int open(`, `FILE* fopen(`), comments and string literals.
# Inside a class, call a member that shares a banned name as this->name( so it reads (and
# checks) as a member call.
#
# Usage: scripts/check_os_calls.sh [files...]   (no arguments: the whole library)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh checks
exec python3 - "$@" <<'PY'
import glob, os, re, sys

SYS_SOURCES = [
    r"src/vorn_sys_[A-Za-z0-9_]*\.cpp",
    r"src/vorn_networking\.cpp",
    r"src/vorn_networking_local\.cpp",
    r"src/vorn_networking_names\.cpp",
    r"src/vorn_networking_udp\.cpp",
    r"src/vorn_threading\.cpp",
    r"src/vorn_mutex\.cpp",
    r"src/vorn_time\.cpp",
    r"src/vorn_file\.cpp",
    r"src/vorn_os_utils\.cpp",
    r"src/vorn_dll\.cpp",
    r"include/vorn/sys/[A-Za-z0-9_]*\.h",
]

# Files that may use the stdio functions, with the reason.
STDIO_USERS = {
    "src/vorn_Logger.cpp": "formats each log line into the FILE it writes (opened by sys_fopen)",
    "include/vorn/detail/vorn_config.h": "the debug assertion prints its failure to stderr, then aborts",
}

# Message building and parsing without I/O: no OS call and no sys_ call.
PURE_SOURCES = [
    "src/vorn_socks_protocol.cpp",
]

STDIO = (r"fwrite|fread|fprintf|vfprintf|printf|vprintf|dprintf|puts|fputs|fputc|putc|putchar|"
         r"fgets|fgetc|getc|getchar|ungetc|scanf|fscanf|vfscanf|fflush|ftell|ftello|fseek|fseeko|"
         r"rewind|fgetpos|fsetpos|fileno|setvbuf|setbuf|perror|tmpfile|tmpnam|feof|ferror|clearerr")

BANNED = (r"socket|socketpair|connect|bind|listen|accept|accept4|poll|ppoll|select|epoll_[a-z_]+|"
          r"read|write|readv|writev|pread|pwrite|send|sendto|sendmsg|recv|recvfrom|recvmsg|"
          r"shutdown|setsockopt|getsockopt|getaddrinfo|gethostbyname|"
          r"open|openat|close|fopen|fdopen|freopen|fclose|stat|lstat|fstat|rename|remove|unlink|"
          r"mkdir|rmdir|fsync|ftruncate|opendir|readdir|"
          r"getenv|secure_getenv|setenv|unsetenv|putenv|"
          r"pthread_[a-z_]+|sem_[a-z_]+|exit|_exit|_Exit|abort_process|fork|vfork|execv[pe]*|"
          r"execl[pe]*|system|popen|pipe|pipe2|kill|signal|sigaction|dlopen|dlsym|"
          r"usleep|nanosleep|sleep|clock_gettime|gettimeofday|"
          r"time|clock|gmtime|gmtime_r|localtime|localtime_r|mktime|timegm|ctime|ctime_r|asctime|"
          r"asctime_r|tzset|" + STDIO)

CALL = re.compile(r"(?P<pre>(?:\bstd\s*)?::\s*)?\b(?P<name>" + BANNED + r")\s*\(")
STDIO_NAME = re.compile(r"(?:" + STDIO + r")")
SYS_CALL = re.compile(r"(?P<pre>(?:\bstd\s*)?::\s*)?\b(?P<name>sys_\w+)\s*\(")
ERRNO = re.compile(r"(?<![\w.>:])errno\b")
KEYWORDS = {"return", "else", "do", "case", "throw", "co_return", "co_await", "sizeof", "not", "and", "or"}


def strip(text):
    """Blanks out comments, string and character literals, keeping line breaks."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i)); i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j])); i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i-1].isalnum() or text[i-1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c); i += 1; continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j])); i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i-1].isalnum():   # digit separator 1'000
                out.append(c); i += 1; continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c); i = j
        elif c == "#" and (i == 0 or text[i-1] == "\n"):
            j = text.find("\n", i)                      # preprocessor lines: #include <stdio.h> etc.
            j = n if j < 0 else j
            line = text[i:j]
            out.append(line if line.lstrip("# \t").startswith(("define", "if", "elif")) else " " * (j - i))
            i = j
        else:
            out.append(c); i += 1
    return "".join(out)


def is_declaration_or_member(code, start, pre):
    """True when the name at start is a member/qualified name or is being declared, not called."""
    before = code[:start].rstrip(" \t")
    if pre:
        if "std" in pre:
            return False                               # std::name(: the OS call itself
        qualifier = before[:-2].rstrip(" \t")
        # Logger::open( or Impl<T>::close( is a qualified name; a bare ::name( is the global call.
        return bool(qualifier) and (qualifier[-1].isalnum() or qualifier[-1] in "_>")
    if before.endswith((".", "->", "::")):
        return True
    m = re.search(r"([A-Za-z_]\w*)\s*[*&]*$", before)
    if m and re.search(r"[A-Za-z_0-9]\s*[*&]*$", before):
        word = m.group(1)
        if word in KEYWORDS:
            return False
        # `int open(`, `FILE* fopen(`, `T& read(`: a declaration or definition.
        return before.endswith(word) or re.search(r"\w[*&]+$", before) is not None
    return before.endswith(">") and not before.endswith("->")  # `std::vector<T> read(`


def sys_source(path):
    return any(re.fullmatch(p, path) for p in SYS_SOURCES)


def main(argv):
    files = argv or sorted(glob.glob("src/*.cpp") + glob.glob("src/*.h") +
                           glob.glob("include/vorn/**/*.h", recursive=True))
    bad = 0
    for path in list(STDIO_USERS) + PURE_SOURCES:
        if not argv and not os.path.isfile(path):
            print(f"{path}: listed in scripts/check_os_calls.sh but missing")
            bad += 1
    for path in files:
        if sys_source(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            code = strip(f.read())
        stdio_ok = path in STDIO_USERS
        hits = []
        for m in CALL.finditer(code):
            if stdio_ok and STDIO_NAME.fullmatch(m.group("name")):
                continue
            if not is_declaration_or_member(code, m.start("name"), m.group("pre")):
                hits.append((m.start("name"), m.group("name") + "(", "OS call outside the sys_ layer",
                             "add or use a sys_ function"))
        if path in PURE_SOURCES:
            for m in SYS_CALL.finditer(code):
                if not is_declaration_or_member(code, m.start("name"), m.group("pre")):
                    hits.append((m.start("name"), m.group("name") + "(", "sys_ call in I/O-free code",
                                 "leave it to the glue"))
        for m in ERRNO.finditer(code):
            hits.append((m.start(), "errno", "OS call outside the sys_ layer",
                         "add or use a sys_ function"))
        for pos, what, rule, fix in sorted(hits):
            line = code.count("\n", 0, pos) + 1
            print(f"{path}:{line}: {rule}: {what}  ({fix})")
            bad += 1
    if bad:
        print(f"check_os_calls: {bad} finding(s)", file=sys.stderr)
        return 1
    print("check_os_calls: ok")
    return 0


sys.exit(main(sys.argv[1:]))
PY
