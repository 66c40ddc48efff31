/*
 * Implements Release for the reference-counted base, which deletes the object when the last
 * reference goes.
 */
#include "shell/CommonLocks.h"

namespace zb {

int TInterfacedObject::Release() {
  // The count comes from the decrement itself, because after delete no field may be read.
  int count = --FRefCount;
  if (count == 0) delete this;
  return count;
}

}  // namespace zb
