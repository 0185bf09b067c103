/* The baseline: one thread, one epoll loop, the same per-connection work as the echo server and
 * nothing more. A waiting client costs one small record; the read buffer is shared. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_common.h"

/* State for one client, allocated in accept_one and freed only in finish. It starts out reading,
   and echo turns it to writing when a line can't be sent in one go; there is no way back, since a
   connection gets one echo. */
struct connection {
    int fd;
    int registered; /* with epoll */
    size_t sent;    /* of the pending echo in `line`, once reading is over */
    int writing;
    struct line_buffer line;
};

static int epoll_fd;
/* Holds the bytes of the latest recv only, so a line that points in here must be sent or copied
   before another connection is served. */
static char chunk[READ_CHUNK_SIZE];

/* Closing the descriptor also takes it out of the epoll set. The record is gone afterwards, so
   callers must not touch c again; the same goes for fail, and for watch when epoll_ctl fails. */
static void finish(struct connection* c) {
    close(c->fd);
    line_free(&c->line);
    free(c);
}

static void fail(struct connection* c, const char* what, int error_number) {
    server_report(what, error_number);
    finish(c);
}

static void watch(struct connection* c, unsigned events) {
    struct epoll_event event = {.events = events, .data.ptr = c};
    /* The first call for a descriptor has to add it; after that epoll accepts only a modification. */
    if (epoll_ctl(epoll_fd, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &event) != 0) {
        fail(c, "epoll_ctl", errno);
        return;
    }
    c->registered = 1;
}

static void send_rest(struct connection* c) {
    while (c->sent < c->line.length) {
        ssize_t n = send(c->fd, c->line.data + c->sent, c->line.length - c->sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            /* The socket is full: sent keeps the position, and the next EPOLLOUT report resumes
               from it. */
            if (errno == EAGAIN) {
                return;
            }
            fail(c, "send", errno);
            return;
        }
        c->sent += (size_t)n;
    }
    finish(c);
}

/* One optimistic send; whatever the socket cannot take now waits for EPOLLOUT. */
static void echo(struct connection* c, const char* line, size_t length) {
    server_log_data(line, length - 1);
    ssize_t n = send(c->fd, line, length, MSG_NOSIGNAL);
    if (n == (ssize_t)length) {
        finish(c);
        return;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        fail(c, "send", errno);
        return;
    }
    size_t done = n < 0 ? 0 : (size_t)n;
    /* The unsent rest of a line in the shared chunk must be copied before the next recv overwrites
       it. With 60 of 100 bytes sent, 40 are stored and sent starts at 0; a line already in c->line
       stays put and sent starts at 60. */
    if (line != c->line.data) {
        c->line.length = 0;
        if (line_append(&c->line, line + done, length - done) != 0) {
            fail(c, "echo", ENOMEM);
            return;
        }
        done = 0;
    }
    c->sent = done;
    c->writing = 1;
    watch(c, EPOLLOUT);
}

static void receive(struct connection* c) {
    /* Bounded: a client that streams without a line feed gets its next turn from epoll. */
    for (int round = 0; round < 64; round++) {
        ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                break;
            }
            fail(c, "recv", errno);
            return;
        }
        size_t length = 0;
        const char* line;
        if (n == 0) {
            /* The client ended its stream without a line feed; what has been gathered so far is
               still echoed. */
            line = line_at_end(&c->line, &length);
            if (line == NULL) {
                fail(c, "recv", 0);
            } else {
                echo(c, line, length);
            }
            return;
        }
        int failed = 0;
        line = line_take(&c->line, chunk, (size_t)n, &length, &failed);
        if (failed) {
            fail(c, "recv", ENOMEM);
            return;
        }
        if (line != NULL) {
            echo(c, line, length);
            return;
        }
    }
    /* Reached only without a full line. The registration is level-triggered, so bytes left unread
       after the last round are reported again. */
    if (!c->registered) {
        watch(c, EPOLLIN);
    }
}

/* One connection per readiness report, so clients that are ready run between accepts. */
static void accept_one(int listen_fd) {
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    int fd = accept4(listen_fd, (struct sockaddr*)&address, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
            return;
        }
        server_report("accept", errno);
        exit(1);
    }
    struct peer peer;
    server_name_peer(&address, length, &peer);
    server_log_connection(&peer);
    /* Zeroing gives an empty line buffer, the unregistered state and the reading phase. */
    struct connection* c = calloc(1, sizeof *c);
    if (c == NULL) {
        server_report("accept", ENOMEM);
        close(fd);
        return;
    }
    c->fd = fd;
    receive(c);
}

int main(void) {
    server_init();
    int listen_fd = server_open_listener();
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    /* A null pointer marks the listener; a client's event carries its record instead. */
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
    if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event) != 0) {
        perror("epoll");
        return 1;
    }
    server_announce("c_epoll_server");
    struct epoll_event events[64];
    for (;;) {
        int ready = epoll_wait(epoll_fd, events, 64, -1);
        /* An interrupted wait returns -1, which skips this loop and waits again. */
        for (int i = 0; i < ready; i++) {
            struct connection* c = events[i].data.ptr;
            if (c == NULL) {
                accept_one(listen_fd);
            } else if (c->writing) {
                send_rest(c);
            } else {
                receive(c);
            }
        }
    }
}
