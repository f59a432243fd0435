// The read cache's tree of blocks by address: an intrusive red-black tree,
// so that lookups are O(log n) and nothing is allocated per read.
#include <utility>

#include "vx/internal/process.h"

namespace vxi::process {
namespace {

using Block = vx_process_cache_block;

// Returns the link by reference, so callers can both read and rewrite a child pointer, as in
// left(p) = now.
Block *&left(Block *b)
{
	return b->linkage.left;
}

Block *&right(Block *b)
{
	return b->linkage.right;
}

Block *&parent(Block *b)
{
	return b->linkage.parent;
}

// A null child counts as black; the fixups rely on this for missing leaves.
bool red(const Block *b)
{
	return b != nullptr && b->linkage.red;
}

// Points whatever referred to old at now: p's child link, or the root when p is null. Setting
// now's own parent link is left to the caller.
void replace_child(Block *&root, Block *p, Block *old, Block *now)
{
	if (p == nullptr)
		root = now;
	else if (left(p) == old)
		left(p) = now;
	else
		right(p) = now;
}

// x's right child y takes x's place and x becomes y's left child, with y's old left subtree moved
// under x. The in-order sequence of addresses is unchanged.
void rotate_left(Block *&root, Block *x)
{
	Block *y = right(x);
	right(x) = left(y);
	if (left(y) != nullptr)
		parent(left(y)) = x;
	parent(y) = parent(x);
	replace_child(root, parent(x), x, y);
	left(y) = x;
	parent(x) = y;
}

void rotate_right(Block *&root, Block *x)
{
	Block *y = left(x);
	left(x) = right(y);
	if (right(y) != nullptr)
		parent(right(y)) = x;
	parent(y) = parent(x);
	replace_child(root, parent(x), x, y);
	right(y) = x;
	parent(x) = y;
}

// Restores the red-black rules after b was linked in red. While b's parent is red, a red uncle is
// handled by recoloring and moving two levels up; otherwise at most two rotations finish it.
void insert_fixup(Block *&root, Block *b)
{
	Block *p;
	while ((p = parent(b)) != nullptr && red(p)) {
		Block *g = parent(p);
		bool on_left = p == left(g);
		Block *uncle = on_left ? right(g) : left(g);
		if (red(uncle)) {
			uncle->linkage.red = false;
			p->linkage.red = false;
			g->linkage.red = true;
			// The grandparent, now red, may sit under a red parent, so the check repeats from
			// there.
			b = g;
			continue;
		}
		// An inner child is first rotated to the outer side; the swap keeps p as the upper node of
		// the pair for the final rotation.
		if (on_left && b == right(p)) {
			rotate_left(root, p);
			std::swap(b, p);
		} else if (!on_left && b == left(p)) {
			rotate_right(root, p);
			std::swap(b, p);
		}
		p->linkage.red = false;
		g->linkage.red = true;
		if (on_left)
			rotate_right(root, g);
		else
			rotate_left(root, g);
	}
	// Recoloring can leave the root red, and the root must be black.
	root->linkage.red = false;
}

// Repairs the black missing on b's path after a black node was unlinked. p is passed separately
// because b may be null, and a null leaf has no parent link to follow.
void remove_fixup(Block *&root, Block *p, Block *b)
{
	while (!red(b) && b != root) {
		bool on_left = left(p) == b;
		Block *s = on_left ? right(p) : left(p);
		// A red sibling is rotated up so that b gets a black sibling, which the remaining cases
		// need.
		if (red(s)) {
			s->linkage.red = false;
			p->linkage.red = true;
			if (on_left)
				rotate_left(root, p);
			else
				rotate_right(root, p);
			s = on_left ? right(p) : left(p);
		}
		Block *near = on_left ? left(s) : right(s);
		Block *far = on_left ? right(s) : left(s);
		// With both nephews black, the sibling turns red and the missing black moves up to p.
		if (!red(near) && !red(far)) {
			s->linkage.red = true;
			b = p;
			p = parent(b);
			continue;
		}
		if (!red(far)) {
			near->linkage.red = false;
			s->linkage.red = true;
			if (on_left)
				rotate_right(root, s);
			else
				rotate_left(root, s);
			s = on_left ? right(p) : left(p);
			far = on_left ? right(s) : left(s);
		}
		s->linkage.red = p->linkage.red;
		p->linkage.red = false;
		if (far != nullptr)
			far->linkage.red = false;
		if (on_left)
			rotate_left(root, p);
		else
			rotate_right(root, p);
		// Setting b to root ends the loop and lets the final lines keep the root black.
		b = root;
		break;
	}
	if (b != nullptr)
		b->linkage.red = false;
}

} // namespace

// Matches only a block's exact start address; an address inside a block is not found, so callers
// pass block-aligned addresses.
Block *tree_find(Block *root, uintptr_t address)
{
	while (root != nullptr) {
		if (address < root->address)
			root = left(root);
		else if (address > root->address)
			root = right(root);
		else
			return root;
	}
	return nullptr;
}

// Equal addresses descend to the right, so a duplicate is accepted and lands after the existing
// node. The new node starts red, and insert_fixup then rebalances.
void tree_insert(Block *&root, Block *b)
{
	Block *p = nullptr;
	Block **link = &root;
	while (*link != nullptr) {
		p = *link;
		link = b->address < p->address ? &left(p) : &right(p);
	}
	left(b) = right(b) = nullptr;
	parent(b) = p;
	b->linkage.red = true;
	*link = b;
	insert_fixup(root, b);
}

// Unlinks b. When b has two children, its in-order successor is the node actually spliced out and
// then moved into b's place. If the spliced node was black, child is one black short and p is its
// parent for the fixup. b's links are cleared afterwards.
void tree_remove(Block *&root, Block *b)
{
	Block *child, *p;
	bool was_red;
	if (left(b) == nullptr || right(b) == nullptr) {
		child = left(b) != nullptr ? left(b) : right(b);
		p = parent(b);
		was_red = b->linkage.red;
		if (child != nullptr)
			parent(child) = p;
		replace_child(root, p, b, child);
	} else {
		// Splice out the successor, then put it in b's place.
		Block *next = right(b);
		while (left(next) != nullptr)
			next = left(next);
		child = right(next);
		p = parent(next);
		was_red = next->linkage.red;
		if (child != nullptr)
			parent(child) = p;
		replace_child(root, p, next, child);
		// When the successor was b's own right child, child ends up under next once next takes b's
		// place, so the fixup must start from next.
		if (p == b)
			p = next;
		left(next) = left(b);
		right(next) = right(b);
		parent(next) = parent(b);
		next->linkage.red = b->linkage.red;
		replace_child(root, parent(b), b, next);
		// In this branch b has two children, so left(next) is not null.
		parent(left(next)) = next;
		if (right(next) != nullptr)
			parent(right(next)) = next;
	}
	left(b) = right(b) = parent(b) = nullptr;
	if (!was_red)
		remove_fixup(root, p, child);
}

// Returns the black height of the subtree at b, counting null leaves as 1. Returns -1 when a
// parent link is wrong, a red node has a red child, a direct child breaks the strict address
// order, or the black heights differ. Call it with up null for the root; a lone black root gives
// 2.
int tree_check(const Block *b, const Block *up)
{
	if (b == nullptr)
		return 1;
	if (b->linkage.parent != up)
		return -1;
	if (b->linkage.red && (red(b->linkage.left) || red(b->linkage.right)))
		return -1;
	if ((b->linkage.left != nullptr && b->linkage.left->address >= b->address) ||
	    (b->linkage.right != nullptr && b->linkage.right->address <= b->address))
		return -1;
	int l = tree_check(b->linkage.left, b), r = tree_check(b->linkage.right, b);
	if (l < 0 || r < 0 || l != r)
		return -1;
	return l + (b->linkage.red ? 0 : 1);
}

} // namespace vxi::process
