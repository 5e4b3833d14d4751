/* The floor plr status is measured against: the same system work (socket path, private
 * directory, connect, one request line, read to the first newline, print) and nothing else.
 * The reply is printed byte for byte: no JSON parsing or pretty-printing, so the gap to plr
 * is the price of its runtime, argument parsing and JSON handling. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* send() with MSG_NOSIGNAL on the socket, so a closed peer is an error and not SIGPIPE;
 * plain write() for stdout, which need not be a socket. */
static int write_all(int fd, const char *data, size_t size, int is_socket) {
    while (size > 0) {
        ssize_t n = is_socket ? send(fd, data, size, MSG_NOSIGNAL) : write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

/* mkdir -p of every component, then the mode, as plr does for its data directory. */
static void private_directory(char *path) {
    for (char *p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(path, 0700);
        *p = '/';
    }
    mkdir(path, 0700);
    chmod(path, 0700);
}

/* A version-4 UUID in upper case, as the request id. */
static void fresh_uuid(char text[37]) {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { perror("getrandom"); exit(1); }
        got += (size_t)n;
    }
    b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789ABCDEF";
    char *out = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = hex[b[i] >> 4];
        *out++ = hex[b[i] & 0x0f];
    }
    *out = '\0';
}

int main(void) {
    char path[4096];
    const char *xdg = getenv("XDG_DATA_HOME");
    int len;
    if (xdg && xdg[0] == '/') {
        len = snprintf(path, sizeof path, "%s/Pelorin/gateway.sock", xdg);
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home) { fputs("floor_client: HOME is not set\n", stderr); return 1; }
        len = snprintf(path, sizeof path, "%s/.local/share/Pelorin/gateway.sock", home);
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (len < 0 || (size_t)len >= sizeof address.sun_path) {
        fputs("floor_client: socket path too long\n", stderr);
        return 1;
    }
    memcpy(address.sun_path, path, (size_t)len + 1);
    *strrchr(path, '/') = '\0';
    private_directory(path);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) { perror("socket"); return 1; }
    int rc;
    do rc = connect(fd, (const struct sockaddr *)&address, sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) { perror(address.sun_path); return 1; }

    char uuid[37];
    fresh_uuid(uuid);
    char request[96];
    int request_len = snprintf(request, sizeof request, "{\"id\":\"%s\",\"method\":\"status\"}\n", uuid);
    if (write_all(fd, request, (size_t)request_len, 1) != 0) { perror("send"); return 1; }

    /* Grows only for replies longer than one read; the benchmark's fits in the first. */
    char buffer[8192];
    char *reply = NULL;
    size_t reply_len = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char *end = memchr(buffer, '\n', (size_t)n);
        size_t take = end ? (size_t)(end - buffer) : (size_t)n;
        char *grown = realloc(reply, reply_len + take + 1);
        if (!grown) { perror("realloc"); return 1; }
        reply = grown;
        memcpy(reply + reply_len, buffer, take);
        reply_len += take;
        if (end) break;
    }
    close(fd);
    if (!reply) { fputs("floor_client: empty reply\n", stderr); return 1; }
    reply[reply_len++] = '\n';
    if (write_all(STDOUT_FILENO, reply, reply_len, 0) != 0) { perror("write"); return 1; }
    return 0;
}
