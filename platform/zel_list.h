// The generic doubly linked list. The list owns its nodes; the data blocks
// stay the caller's, except in ZEL_List_Clear, which frees them with free().
// No lock: each list is kept on one thread.
#pragma once

#include <stdint.h>

struct ZEL_List_Node {
  void* data;
  ZEL_List_Node* prev;
  ZEL_List_Node* next;
};

struct ZEL_List {
  uint64_t count;
  ZEL_List_Node* head;
  ZEL_List_Node* tail;
};

// Results: 0 success, -1 failure.
int ZEL_List_Init(ZEL_List* list);
// In an empty list the node argument is ignored and the new node becomes head
// and tail; in a non-empty list a null node is refused.
int ZEL_List_Insert_Before(ZEL_List* list, ZEL_List_Node* node, void* data);
int ZEL_List_Insert_After(ZEL_List* list, ZEL_List_Node* node, void* data);
// Unlinks and frees the node; its data pointer goes to *data (when data is set).
int ZEL_List_Remove(ZEL_List* list, ZEL_List_Node* node, void** data);
// Removes every node from the tail, freeing each data block, and zeroes the header.
int ZEL_List_Clear(ZEL_List* list);
