// The extension module `kivo_sdk`: its entry `PyInit_kivo_sdk` and every
// binding come from the kivo_py library, linked in whole.
