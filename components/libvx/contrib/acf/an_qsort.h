// Bentley and McIlroy's engineered quicksort, as a template over the element
// type and the comparison. The comparison is called with pointers to two
// elements and returns <0, 0 or >0. The sort is not stable, and the order it
// leaves equal keys in is part of its contract: sorted tables built with it
// are searched in that order.
//
// Instances are named functions:
//   AN_QSORT_DECLARE(an_qsort_symtab, struct vx_bf_symbol *);       (header)
//   AN_QSORT_DEFINE(an_qsort_symtab, struct vx_bf_symbol *, cmp);   (source)
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

namespace an::qsort_detail {

template <typename T, typename Cmp>
T *med3(T *a, T *b, T *c, Cmp &cmp)
{
	return cmp(a, b) < 0 ? (cmp(b, c) < 0 ? b : (cmp(a, c) < 0 ? c : a))
			     : (cmp(b, c) > 0 ? b : (cmp(a, c) < 0 ? a : c));
}

template <typename T, typename Cmp>
void insertion_sort(T *a, size_t n, Cmp &cmp)
{
	for (T *pm = a + 1; pm < a + n; pm++)
		for (T *pl = pm; pl > a && cmp(pl - 1, pl) > 0; pl--)
			std::swap(pl[-1], pl[0]);
}

template <typename T>
void swap_runs(T *a, T *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		std::swap(a[i], b[i]);
}

} // namespace an::qsort_detail

template <typename T, typename Cmp>
void an_qsort(T *a, size_t n, Cmp cmp)
{
	using namespace an::qsort_detail;
	for (;;) {
		if (n < 7) {
			insertion_sort(a, n, cmp);
			return;
		}

		T *pm = a + n / 2;
		if (n > 7) {
			T *pl = a;
			T *pn = a + n - 1;
			if (n > 40) {
				size_t d = n / 8;
				pl = med3(pl, pl + d, pl + 2 * d, cmp);
				pm = med3(pm - d, pm, pm + d, cmp);
				pn = med3(pn - 2 * d, pn - d, pn, cmp);
			}
			pm = med3(pl, pm, pn, cmp);
		}
		std::swap(*a, *pm);

		// Keys equal to the pivot gather at both ends: [a, pa) and (pd, end).
		T *pa = a + 1, *pb = a + 1;
		T *pc = a + n - 1, *pd = a + n - 1;
		bool swapped = false;
		for (;;) {
			int r;
			while (pb <= pc && (r = cmp(pb, a)) <= 0) {
				if (r == 0) {
					swapped = true;
					std::swap(*pa++, *pb);
				}
				pb++;
			}
			while (pb <= pc && (r = cmp(pc, a)) >= 0) {
				if (r == 0) {
					swapped = true;
					std::swap(*pc, *pd--);
				}
				pc--;
			}
			if (pb > pc)
				break;
			std::swap(*pb++, *pc--);
			swapped = true;
		}
		// A pass without a single swap suggests nearly sorted input.
		if (!swapped) {
			insertion_sort(a, n, cmp);
			return;
		}

		T *end = a + n;
		size_t s = std::min<size_t>(pa - a, pb - pa);
		swap_runs(a, pb - s, s);
		s = std::min<size_t>(pd - pc, end - pd - 1);
		swap_runs(pb, end - s, s);

		// The two parts are disjoint, so the order they are sorted in does
		// not change the result; recursing into the smaller one bounds the
		// stack depth by log2(n) whatever the input.
		size_t left = pb - pa, right = pd - pc;
		if (left <= right) {
			an_qsort(a, left, cmp);
			a = end - right;
			n = right;
		} else {
			an_qsort(end - right, right, cmp);
			n = left;
		}
	}
}

#define AN_QSORT_DECLARE(name, type) void name(type *base, size_t count)
#define AN_QSORT_DEFINE(name, type, cmp)                                                         \
	void name(type *base, size_t count)                                                      \
	{                                                                                        \
		an_qsort(base, count, cmp);                                                      \
	}
