/* The reference for a program's start-up cost: a dynamically linked C program that writes 107
 * bytes in two lines through stdio and exits. */
#include <stdio.h>

int main(void) {
    fputs(
        "a = \"the reference program of the start-up benchmark writes these two lines\"\n"
        "so the byte count matches up.\n",
        stdout);
    return 0;
}
