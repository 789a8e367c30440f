#include "omx/tsemaphore.h"

#include <stdlib.h>

tsem_t* tsem_new() {
  tsem_t* s = static_cast<tsem_t*>(calloc(1, sizeof(tsem_t)));
  if (s) tsem_init(s, 0);
  return s;
}

void tsem_delete(tsem_t* s) {
  if (!s) return;
  tsem_deinit(s);
  free(s);
}
