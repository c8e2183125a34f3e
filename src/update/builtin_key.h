// The maker's public key as built in, in its own object file so that a test
// program can link another one in its place. Internal to the component.
#pragma once

namespace velmora::update {
extern const char kBuiltInPublicKey[];
}  // namespace velmora::update
