// A tasklist.exe planted where a search by name would find it first (the working folder,
// beside the program): it claims a process that does not exist.
#include <cstdio>

int main() {
  std::fputs("\"singleton_test.exe\",\"4242\",\"Console\",\"1\",\"1,000 K\"\r\n", stdout);
  return 0;
}
