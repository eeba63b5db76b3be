/* A library that leaks one block of 128 bytes when asked: the test of
   unloaded_libraries.cpp loads it, lets it leak and unloads it. */
#include <stdlib.h>

void leaky_module_leak(void);

void leaky_module_leak(void) {
    void* volatile block = malloc(128);
    (void)block;
}
