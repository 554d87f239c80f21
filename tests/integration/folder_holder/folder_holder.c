/* A program of another account's that keeps a folder open: for listing and adding files,
   sharing reading and writing but not deletion, as many programs open what they work in, so
   that while it runs the folder can be neither renamed nor removed. It says "held" on its
   standard output once it holds the folder named by its argument, then runs until it is
   ended. */
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    HANDLE folder;
    if (argc != 2) return 2;
    folder = CreateFileA(argv[1], FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (folder == INVALID_HANDLE_VALUE) {
        printf("cannot hold %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    puts("held");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
