// A test switch turned on for one scope.
#pragma once
#include <cstdlib>

#include "client/switches.h"

namespace qv::client::testing {

// Sets a switch's variable and rereads the switches; undoes both at the end.
class SwitchOn {
 public:
  SwitchOn(const char* name, const char* value) : name_(name) {
    ::setenv(name, value, 1);
    readSwitches();
  }
  ~SwitchOn() {
    ::unsetenv(name_);
    readSwitches();
  }
  SwitchOn(const SwitchOn&) = delete;
  SwitchOn& operator=(const SwitchOn&) = delete;

 private:
  const char* name_;
};

}  // namespace qv::client::testing
