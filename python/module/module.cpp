// The extension module `kivo_sdk`: its entry `PyInit_kivo_sdk` and every
// binding come from the kivo_py library, brought in by that entry (the
// families' classes through the generated family list).
