// Processor features the digest loops use when present.
#pragma once

// BMI1 and BMI2 (andn, rorx): fewer instructions in the MD5 and Keccak rounds.
inline bool cpu_has_bmi2()
{
  __builtin_cpu_init(); // may run before the constructors that would otherwise do it
  return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

// The attribute of a function's BMI form.
#define KOR_TARGET_BMI2 __attribute__((target("bmi,bmi2")))
