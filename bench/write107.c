/* The reference for a program's start-up cost: a dynamically linked C program that writes 107
 * bytes in two lines through stdio and exits. Built a second time with WITH_LOCALE, it also
 * takes the character set from the locale and opens a converter for it, as the self-printing
 * program has to. */
#include <stdio.h>
#ifdef WITH_LOCALE
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#endif

int main(void) {
#ifdef WITH_LOCALE
    setlocale(LC_CTYPE, "");
    iconv_t converter = iconv_open(nl_langinfo(CODESET), "UCS-4LE");
    if (converter == (iconv_t)-1) {
        return 1;
    }
#endif
    fputs(
        "a = \"the reference program of the start-up benchmark writes these two lines\"\n"
        "so the byte count matches up.\n",
        stdout);
    return 0;
}
