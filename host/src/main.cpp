#include <cstdio>

int main(int, char**) {
  std::fputs("usage: qel-mobile-host <run|pair-code|send|list|digest> \xE2\x80\xA6\n", stderr);
  return 2;
}
