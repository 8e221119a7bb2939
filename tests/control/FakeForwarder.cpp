// The stand-in forwarder helper as a program of its own (see FakeForwarder.h). Any start
// other than a helper's exits at once with 2.
#include "FakeForwarder.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  return qentest::RunFakeForwarder(std::vector<std::string>(argv, argv + argc)) ? 0 : 2;
}
