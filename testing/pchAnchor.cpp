// The one source of kor_testPch, the target that precompiles the test programs' shared header.
