// Compiled, never linked, by the Error::of argument-count tests: HashMismatch has three placeholders.
#include "zembrel/types/error.h"

zembrel::Error sample() {
  return zembrel::Error::of(zembrel::ErrorKind::HashMismatch, ZEMBREL_ERROR_ARGUMENTS);
}
