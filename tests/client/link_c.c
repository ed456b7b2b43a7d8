/* A C program that sends the box-form curve "ab" through both bindings and
 * prints their results. Built as C: it also proves that zorv_api.h compiles
 * as C. */
#include <stdio.h>

#include "zorv_api.h"

int main(void) {
  const double bb[2] = {0.0, 2.0};
  const double values[2] = {0.25, -1.0};
  const double time = 1.5;
  const int n = 2;
  const int by_value = zorv_bbser("ab", time, bb, n, values);
  const int by_reference = zorv_bbser_("ab", &time, bb, &n, values);
  printf("zorv_bbser=%d zorv_bbser_=%d\n", by_value, by_reference);
  return 0;
}
