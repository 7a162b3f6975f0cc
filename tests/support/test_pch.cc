// The precompiled headers that every test program reuses are compiled for a
// library of their own (sumbra_test_pch in cmake/Sumbra.cmake), which needs
// a source file.
