// Built only with the sanitizers. Key derivation frees memory on every one of its 600,000
// rounds; AddressSanitizer's default 256 MB quarantine of freed memory makes one passphrase
// check cost seconds and half a gigabyte, so the program asks for a small quarantine. The
// tests start this program with an environment of their own, so ASAN_OPTIONS cannot say it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
