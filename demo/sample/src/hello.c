/*
 * Prints one greeting, its newline supplied by puts, then reports success.
 */
#include <stdio.h>

int main(void) {
  puts("hello from VantuFS");
  return 0;
}
