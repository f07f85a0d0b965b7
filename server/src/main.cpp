#include <cstdio>

int main() {
  std::puts("meetwisp");
  return 0;
}
