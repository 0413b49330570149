// tarnwick: issues one certificate; reads the request as JSON on standard input and writes the
// result as one JSON line on standard output.
#include <cstdio>

int main(int, char**) {
  std::fputs("usage: tarnwick < request.json\n", stderr);
  return 2;
}
