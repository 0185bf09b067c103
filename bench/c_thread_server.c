/* A thread per connection with blocking sockets: what a plain C program does without an event
 * loop. The accept loop names the peer, as the echo server's does. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_common.h"

/* Handed from the accept loop to a new thread, which then owns both the record and the descriptor. */
struct job {
    int fd;
    struct peer peer;
};

/* Gathers input until the first line or the end of the stream, sends one echo and stops. The
   descriptor stays open here, since run closes it. */
static void serve(int fd) {
    char chunk[READ_CHUNK_SIZE];
    struct line_buffer buffer = {0};
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            server_report("recv", errno);
            break;
        }
        size_t length = 0;
        int failed = 0;
        /* At the end of the stream, gathered bytes without a line feed still count as a line; with
           nothing gathered the result is NULL. */
        const char* line = n == 0 ? line_at_end(&buffer, &length)
                                  : line_take(&buffer, chunk, (size_t)n, &length, &failed);
        if (n == 0 && line == NULL) {
            server_report("recv", 0);
            break;
        }
        if (failed) {
            server_report("recv", ENOMEM);
            break;
        }
        if (line != NULL) {
            /* The length includes the line feed, which the log leaves out. */
            server_log_data(line, length - 1);
            int error_number = send_all(fd, line, length);
            if (error_number != 0) {
                server_report("send", error_number);
            }
            break;
        }
    }
    /* Every exit from the loop comes through here, after the send, because line may point into
       this buffer. */
    line_free(&buffer);
}

static void* run(void* argument) {
    struct job* job = argument;
    server_log_connection(&job->peer);
    serve(job->fd);
    close(job->fd);
    free(job);
    return NULL;
}

int main(void) {
    server_init();
    int listen_fd = server_open_listener();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    /* No thread is joined, so each must give up its resources by itself when it ends. */
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    server_announce("c_thread_server");
    for (;;) {
        struct sockaddr_storage address;
        socklen_t length = sizeof address;
        int fd = accept4(listen_fd, (struct sockaddr*)&address, &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            server_report("accept", errno);
            return 1;
        }
        struct job* job = malloc(sizeof *job);
        if (job == NULL) {
            server_report("accept", ENOMEM);
            close(fd);
            continue;
        }
        job->fd = fd;
        server_name_peer(&address, length, &job->peer);
        pthread_t thread;
        /* On failure run never started, so the record and the descriptor still belong to this
           loop. */
        int error_number = pthread_create(&thread, &attributes, run, job);
        if (error_number != 0) {
            server_report("pthread_create", error_number);
            close(fd);
            free(job);
        }
    }
}
