// libsodium's one setup.
#pragma once

namespace vask::crypto {

// Sets libsodium up once, before its first use; every caller of libsodium calls it first. It
// cannot fail in a usable process (the program ends if it does). Safe from several threads.
void InitSodium();

}  // namespace vask::crypto
