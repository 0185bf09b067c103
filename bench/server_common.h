/* The per-connection work that the C baselines share: the listener, the naming of the peer, the
 * two log lines and the line buffer. Each server adds only its own way of waiting. */
#ifndef BENCH_SERVER_COMMON_H
#define BENCH_SERVER_COMMON_H

#include <netdb.h>
#include <stddef.h>
#include <sys/socket.h>

enum { STDOUT_BUFFER_SIZE = 8096, READ_CHUNK_SIZE = 8096 };

/* Standard output fully buffered in 8096 bytes, SIGPIPE ignored. */
void server_init(void);

/* Port 3556 on the first IPv6 passive address (else the first one), backlog 128; exits on failure.
 */
int server_open_listener(void);

/* Writes "<program> started on port 3556" and flushes, so a runner can wait for it. */
void server_announce(const char* program);

struct peer {
    char name[NI_MAXHOST];
    unsigned port;
};

/* The blocking reverse lookup, falling back to a numeric form as the echo server does. */
void server_name_peer(const struct sockaddr_storage* address, socklen_t length, struct peer* out);

void server_log_connection(const struct peer* peer);
void server_log_data(const char* line, size_t length);
void server_report(const char* what, int error_number);

/* A line that spans several reads; empty and unallocated until a partial line arrives. */
struct line_buffer {
    char* data;
    size_t length;
    size_t capacity;
};

/* Appends; returns 0, or -1 when memory runs out. */
int line_append(struct line_buffer* buffer, const char* data, size_t length);
void line_free(struct line_buffer* buffer);

/* Takes one chunk read from the client. When the chunk ends the line, returns the line with its
 * line feed (inside the chunk itself when nothing was buffered before) and sets *length, line
 * feed included; otherwise keeps the chunk and returns NULL, setting *failed when memory runs
 * out. Bytes after the line feed are ignored. */
const char* line_take(struct line_buffer* buffer, const char* chunk, size_t size, size_t* length,
                      int* failed);

/* The end of the stream after some bytes: they are the line. Returns it with a line feed added,
 * or NULL when nothing was buffered or memory runs out. */
const char* line_at_end(struct line_buffer* buffer, size_t* length);

/* Writes everything to a blocking socket; returns 0 or an error number. */
int send_all(int fd, const char* data, size_t length);

#endif
