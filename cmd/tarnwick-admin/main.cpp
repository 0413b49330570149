// tarnwick-admin: the administration tool run by the operator on the server's host.
#include <cstdio>

int main(int, char**) {
  std::fputs(
      "usage: tarnwick-admin [preflight | ui-cert | recover doctor | recover admin | backup |\n"
      "                       restore | setup-link | <seed arguments>]\n",
      stderr);
  return 2;
}
