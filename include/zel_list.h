/*
 * Intrusive lists: circular doubly linked lists (zel_list_head) and hash
 * chains (zel_hlist_head / zel_hlist_node), with container_of to get from a
 * node to its record. A removed node is poisoned so that a use after removal
 * faults at a recognisable address.
 *
 *   list:   head <-> a <-> b <-> c <-> head        (empty: head <-> head)
 *   hlist:  head.first -> a -> b -> NULL, a.pprev == &head.first,
 *           b.pprev == &a.next
 */
#ifndef ZEL_LIST_H
#define ZEL_LIST_H

#include <stddef.h>

#include "zel_io.h"

#define ZEL_LIST_POISON1 ((void *)0x112233)
#define ZEL_LIST_POISON2 ((void *)0x445566)

#define zel_container_of(ptr, type, member) ((type *)(void *)((char *)(ptr)-offsetof(type, member)))

#define ZEL_LIST_HEAD_INIT(name) \
	{ &(name), &(name) }

static inline void zel_list_init(struct zel_list_head *h)
{
	h->next = h;
	h->prev = h;
}

static inline int zel_list_empty(const struct zel_list_head *h)
{
	return h->next == h;
}

/* Internal: link n between two known consecutive nodes. */
static inline void __zel_list_add(struct zel_list_head *n, struct zel_list_head *prev,
                                  struct zel_list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}

/* Internal: join prev and next, dropping what stood between them. */
static inline void __zel_list_del(struct zel_list_head *prev, struct zel_list_head *next)
{
	next->prev = prev;
	prev->next = next;
}

static inline void zel_list_add(struct zel_list_head *n, struct zel_list_head *head)
{
	__zel_list_add(n, head, head->next);
}

static inline void zel_list_add_tail(struct zel_list_head *n, struct zel_list_head *head)
{
	__zel_list_add(n, head->prev, head);
}

/* Unlinks n (a node linked to itself stays unchanged) and poisons it. */
static inline void zel_list_del(struct zel_list_head *n)
{
	__zel_list_del(n->prev, n->next);
	n->next = (struct zel_list_head *)ZEL_LIST_POISON1;
	n->prev = (struct zel_list_head *)ZEL_LIST_POISON2;
}

/* Unlinks n and links it to itself. */
static inline void zel_list_del_init(struct zel_list_head *n)
{
	__zel_list_del(n->prev, n->next);
	zel_list_init(n);
}

/* Internal: link the nodes of list (not empty) between prev and next. */
static inline void __zel_list_splice(const struct zel_list_head *list, struct zel_list_head *prev,
                                     struct zel_list_head *next)
{
	struct zel_list_head *first = list->next;
	struct zel_list_head *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

/* Moves every node of list to the front of head; list is empty afterwards. */
static inline void zel_list_splice_init(struct zel_list_head *list, struct zel_list_head *head)
{
	if (!zel_list_empty(list)) {
		__zel_list_splice(list, head, head->next);
		zel_list_init(list);
	}
}

#define zel_list_entry(ptr, type, member) zel_container_of(ptr, type, member)

#define zel_list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

/* Safe against removal of pos. */
#define zel_list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

static inline void zel_hlist_add_head(struct zel_hlist_node *n, struct zel_hlist_head *h)
{
	struct zel_hlist_node *first = h->first;

	n->next = first;
	if (first)
		first->pprev = &n->next;
	h->first = n;
	n->pprev = &h->first;
}

/* Internal: unlink without poisoning; a node with pprev NULL is not linked. */
static inline void __zel_hlist_del(struct zel_hlist_node *n)
{
	struct zel_hlist_node *next = n->next;
	struct zel_hlist_node **pprev = n->pprev;

	if (!pprev)
		return;
	*pprev = next;
	if (next)
		next->pprev = pprev;
}

static inline void zel_hlist_del(struct zel_hlist_node *n)
{
	__zel_hlist_del(n);
	n->next = (struct zel_hlist_node *)ZEL_LIST_POISON1;
	n->pprev = (struct zel_hlist_node **)ZEL_LIST_POISON2;
}

#define zel_hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)

/* Safe against removal of pos. */
#define zel_hlist_for_each_safe(pos, n, head) \
	for (pos = (head)->first; pos && ((n = pos->next), 1); pos = n)

#endif /* ZEL_LIST_H */
