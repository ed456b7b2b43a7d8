/* A C program that sends the box-form curve "ab" and then asks the queue
 * how it went: zorv_flush and zorv_stats through both bindings. Built as C
 * with the plain compiler driver too, with no -pthread. */
#include <stdio.h>

#include "zorv_api.h"

int main(void) {
  const double bb[2] = {0.0, 2.0};
  const double values[2] = {0.25, -1.0};
  const double wait = 10.0;
  long long queued = -1, sent = -1, dropped = -1, failed = -1;
  const int sent_result = zorv_bbser("ab", 1.5, bb, 2, values);
  const int flushed = zorv_flush_(&wait);
  const int by_reference = zorv_stats_(&queued, &sent, &dropped, &failed);
  const int by_value = zorv_stats(NULL, NULL, NULL, NULL);
  printf("send=%d flush=%d flush0=%d stats=%d/%d queued=%lld sent=%lld dropped=%lld "
         "failed=%lld\n",
         sent_result, flushed, zorv_flush(0.0), by_reference, by_value, queued, sent,
         dropped, failed);
  return 0;
}
