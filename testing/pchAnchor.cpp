// The one source of a kor_test_pch target, which precompiles the header that test programs share.
