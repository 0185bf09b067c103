/*
 * Supplies what the servers share: set-up, the listening socket, logging and the gathering of a
 * line from pieces of a stream. server_init has to run before anything is printed, because it
 * replaces the buffer of stdout. Received chunks go through line_take until it returns a line, and
 * line_at_end handles a stream that stops without a line feed. Both return borrowed pointers, into
 * the chunk or the line buffer, which the caller must not free.
 */
#define _GNU_SOURCE
#include "server_common.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char stdout_buffer[STDOUT_BUFFER_SIZE];

static void ignore_signal(int signal_number) {
    (void)signal_number;
}

void server_init(void) {
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    /* A handler rather than SIG_IGN, as the echo server installs one. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = ignore_signal;
    sigaction(SIGPIPE, &action, NULL);
}

int server_open_listener(void) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    struct addrinfo* answer = NULL;
    int status = getaddrinfo(NULL, "3556", &hints, &answer);
    if (status != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(status));
        exit(1);
    }
    const struct addrinfo* chosen = answer;
    for (const struct addrinfo* a = answer; a != NULL; a = a->ai_next) {
        if (a->ai_family == AF_INET6) {
            chosen = a;
            break;
        }
    }
    int fd = socket(chosen->ai_family, chosen->ai_socktype, chosen->ai_protocol);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        perror("listener");
        exit(1);
    }
    /* chosen points into this list, so the list can be freed only after bind. */
    freeaddrinfo(answer);
    return fd;
}

void server_announce(const char* program) {
    printf("%s started on port 3556\n", program);
    /* stdout is fully buffered, so without a flush the announcement would wait for the buffer to
       fill. */
    fflush(stdout);
}

void server_name_peer(const struct sockaddr_storage* address, socklen_t length, struct peer* out) {
    if (address->ss_family == AF_INET6) {
        const struct sockaddr_in6* six = (const struct sockaddr_in6*)address;
        out->port = ntohs(six->sin6_port);
        /* Without NI_NAMEREQD a host that has no name comes back as a numeric address, so the
           fallback serves other failures. It prints the address as four 32-bit numbers: ::1 gives
           (0,0,0,1). */
        if (getnameinfo((const struct sockaddr*)address, length, out->name, sizeof out->name, NULL,
                        0, 0) != 0) {
            const unsigned char* b = six->sin6_addr.s6_addr;
            unsigned long w[4];
            for (int i = 0; i < 4; i++) {
                w[i] = (unsigned long)b[4 * i] << 24 | (unsigned long)b[4 * i + 1] << 16 |
                       (unsigned long)b[4 * i + 2] << 8 | b[4 * i + 3];
            }
            snprintf(out->name, sizeof out->name, "(%lu,%lu,%lu,%lu)", w[0], w[1], w[2], w[3]);
        }
    } else {
        const struct sockaddr_in* four = (const struct sockaddr_in*)address;
        out->port = ntohs(four->sin_port);
        /* Here a missing name counts as a failure, which leads to the dotted address. */
        if (getnameinfo((const struct sockaddr*)address, length, out->name, sizeof out->name, NULL,
                        0, NI_NAMEREQD) != 0) {
            inet_ntop(AF_INET, &four->sin_addr, out->name, sizeof out->name);
        }
    }
}

void server_log_connection(const struct peer* peer) {
    printf("Recieved connection from %s on port %u\n", peer->name, peer->port);
}

void server_log_data(const char* line, size_t length) {
    /* One lock around the pieces keeps the line whole among other threads' lines. */
    flockfile(stdout);
    fputs_unlocked("Recieved data \"", stdout);
    /* The line has no terminating null and may contain zero bytes, so it is written by length. */
    fwrite_unlocked(line, 1, length, stdout);
    fputs_unlocked("\" from client; echoing..\n", stdout);
    funlockfile(stdout);
}

void server_report(const char* what, int error_number) {
    fprintf(stderr, "%s: %s\n", what, error_number == 0 ? "end of file" : strerror(error_number));
}

/* Doubles the capacity from 256 until the data fits: 300 bytes into an empty buffer give 512. If
   realloc fails, the old contents stay valid; if it succeeds, the data may have moved, so earlier
   pointers into it are void. */
int line_append(struct line_buffer* buffer, const char* data, size_t length) {
    if (buffer->length + length > buffer->capacity) {
        size_t capacity = buffer->capacity == 0 ? 256 : buffer->capacity;
        while (capacity < buffer->length + length) {
            capacity *= 2;
        }
        char* grown = realloc(buffer->data, capacity);
        if (grown == NULL) {
            return -1;
        }
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->length, data, length);
    buffer->length += length;
    return 0;
}

void line_free(struct line_buffer* buffer) {
    free(buffer->data);
    buffer->data = NULL;
    buffer->length = buffer->capacity = 0;
}

/* Takes input up to and including the first line feed and drops the bytes after it: with "ab"
   stored, a chunk of "cd\nxy" gives a line of 5 bytes. NULL asks for more input unless failed is
   set, which the caller must clear beforehand. */
const char* line_take(struct line_buffer* buffer, const char* chunk, size_t size, size_t* length,
                      int* failed) {
    const char* feed = memchr(chunk, '\n', size);
    size_t used = feed == NULL ? size : (size_t)(feed - chunk) + 1;
    /* With nothing stored the line is returned in place, uncopied, and lasts only as long as the
       chunk's contents. */
    if (feed != NULL && buffer->length == 0) {
        *length = used;
        return chunk;
    }
    if (line_append(buffer, chunk, used) != 0) {
        *failed = 1;
        return NULL;
    }
    if (feed == NULL) {
        return NULL;
    }
    *length = buffer->length;
    return buffer->data;
}

const char* line_at_end(struct line_buffer* buffer, size_t* length) {
    if (buffer->length == 0 || line_append(buffer, "\n", 1) != 0) {
        return NULL;
    }
    *length = buffer->length;
    return buffer->data;
}

/* Meant for blocking sockets: a partial send goes on with the rest, but EAGAIN would be returned
   as an error. */
int send_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += sent;
        length -= (size_t)sent;
    }
    return 0;
}
