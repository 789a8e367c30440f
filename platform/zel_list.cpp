/*
 * Maintains a doubly linked list whose header holds the count and both ends. Both insert calls
 * share one allocation step, which also handles the empty list, and then link the new node beside
 * the given one. Clearing works by repeated removal. A node passed in must belong to the list
 * passed with it, as this is not checked.
 */
#include "platform/zel_list.h"

#include <stdlib.h>

// Frees nothing, so use it on a new or already cleared list.
int ZEL_List_Init(ZEL_List* list) {
  if (!list) return -1;
  list->count = 0;
  list->head = nullptr;
  list->tail = nullptr;
  return 0;
}

namespace {

// Empty list, or the node it is linked next to; 0 or -1 as the public calls.
ZEL_List_Node* new_node(ZEL_List* list, ZEL_List_Node* node, void* data, int* result) {
  *result = -1;
  if (!list || (list->count != 0 && !node)) return nullptr;
  auto* n = static_cast<ZEL_List_Node*>(malloc(sizeof(ZEL_List_Node)));
  if (!n) return nullptr;
  n->data = data;
  n->prev = nullptr;
  n->next = nullptr;
  *result = 0;
  // The count is set here as well, so the insert calls must return on the null result without
  // adding one again.
  if (list->count == 0) {
    list->head = n;
    list->tail = n;
    list->count = 1;
    return nullptr;  // already linked
  }
  return n;
}

}  // namespace

int ZEL_List_Insert_After(ZEL_List* list, ZEL_List_Node* node, void* data) {
  int result;
  ZEL_List_Node* n = new_node(list, node, data, &result);
  if (!n) return result;
  n->prev = node;
  // Both neighbours are read from node before its own link changes below; the other order would
  // make the new node point to itself.
  n->next = node->next;
  if (node->next)
    node->next->prev = n;
  else
    list->tail = n;
  node->next = n;
  list->count++;
  return 0;
}

int ZEL_List_Insert_Before(ZEL_List* list, ZEL_List_Node* node, void* data) {
  int result;
  ZEL_List_Node* n = new_node(list, node, data, &result);
  if (!n) return result;
  n->next = node;
  n->prev = node->prev;
  if (node->prev)
    node->prev->next = n;
  else
    list->head = n;
  node->prev = n;
  list->count++;
  return 0;
}

int ZEL_List_Remove(ZEL_List* list, ZEL_List_Node* node, void** data) {
  if (!list || !node || list->count == 0) return -1;
  // For a sole node, next is null and both head and tail become null.
  if (node == list->head) {
    list->head = node->next;
    if (node->next)
      node->next->prev = nullptr;
    else
      list->tail = nullptr;
  } else {
    if (node->prev) node->prev->next = node->next;
    if (node->next)
      node->next->prev = node->prev;
    else
      list->tail = node->prev;
  }
  // Must precede the free, which ends the node's life.
  if (data) *data = node->data;
  free(node);
  list->count--;
  return 0;
}

int ZEL_List_Clear(ZEL_List* list) {
  if (!list) return -1;
  while (list->count > 0 && list->tail) {
    void* data = nullptr;
    ZEL_List_Remove(list, list->tail, &data);
    // Each data pointer must be null or a separate malloc block, because the same block stored
    // twice would be freed twice.
    free(data);
  }
  list->count = 0;
  list->head = nullptr;
  list->tail = nullptr;
  return 0;
}
