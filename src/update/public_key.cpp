// Nothing else may live in this file: a test program replaces it whole at link time.
#include "update/builtin_key.h"
#include "update/public_key.h"

namespace velmora::update {
const char kBuiltInPublicKey[] = VELMORA_UPDATE_PUBLIC_KEY;
}  // namespace velmora::update
