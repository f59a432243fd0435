// Typed growable arrays: one heap block holding a header and the elements.
//
// VX_ARRAY_DEFINE(NAME, TYPE) makes the struct vx_array_NAME {header, data}
// and the functions vx_array_NAME_create, _get, _reserve, _append_batch,
// _append, _pop, _size, _data, _set, _insert, _remove, _trim, _clear and
// _destroy. The owner keeps a pointer to the block; operations that may grow
// the array take the place of that pointer, because the block moves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct vx_array_header {
	uint32_t size;
	uint32_t capacity;
};

// A block of a header and capacity elements, size 0, stored in *place.
// False when allocation fails or the size overflows; *place is then unchanged.
bool vx_array_create(void **place, size_t element_size, uint32_t capacity);
// Makes index fit: when capacity <= index, n starts at the current size and
// becomes (3n + 3) / 2 until n > index, and the block is resized to n
// elements. False, with the block unchanged, when allocation fails or the
// capacity would not fit 32 bits.
bool vx_array_grow(void **place, size_t element_size, uint32_t index);
void vx_array_destroy(void *array);

namespace vxi::array_detail {

// The shared bodies of the generated functions; A is vx_array_NAME.
template <typename A, typename T>
struct Ops {
	static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

	static bool grow(A **place, uint32_t index)
	{
		void *block = *place;
		if (!vx_array_grow(&block, sizeof(T), index))
			return false;
		*place = static_cast<A *>(block);
		return true;
	}

	static bool create(A **place, uint32_t capacity)
	{
		void *block = nullptr;
		if (!vx_array_create(&block, sizeof(T), capacity))
			return false;
		*place = static_cast<A *>(block);
		return true;
	}

	static bool reserve(A **place, uint32_t n)
	{
		uint64_t index = uint64_t{(*place)->header.size} + n;
		if (index > UINT32_MAX)
			return false;
		return grow(place, static_cast<uint32_t>(index));
	}

	static bool append_batch(A **place, const T *elements, uint32_t n)
	{
		if (!reserve(place, n))
			return false;
		A *a = *place;
		if (n != 0)
			memcpy(&a->data[a->header.size], elements, sizeof(T) * n);
		a->header.size += n;
		return true;
	}

	static bool pop(A *a, T *out)
	{
		if (a->header.size == 0)
			return false;
		a->header.size--;
		memcpy(out, &a->data[a->header.size], sizeof(T));
		return true;
	}

	static bool insert(A **place, uint32_t i, const T *element)
	{
		// Past the end there is nothing to shift and no slot to fill.
		if (i > (*place)->header.size)
			return false;
		if (!reserve(place, 1))
			return false;
		A *a = *place;
		memmove(&a->data[i + 1], &a->data[i], sizeof(T) * (a->header.size - i));
		memcpy(&a->data[i], element, sizeof(T));
		a->header.size++;
		return true;
	}

	static void remove(A *a, uint32_t i, bool keep_order)
	{
		uint32_t size = a->header.size;
		if (i >= size)
			return;
		if (keep_order)
			memmove(&a->data[i], &a->data[i + 1], sizeof(T) * (size - i - 1));
		else if (i != size - 1)
			memcpy(&a->data[i], &a->data[size - 1], sizeof(T));
		a->header.size = size - 1;
	}
};

} // namespace vxi::array_detail

// Instances may be made inside an unnamed namespace, where an unused
// operation would otherwise draw a warning.
#define VX_ARRAY_FN [[maybe_unused]] inline

#define VX_ARRAY_DEFINE(NAME, TYPE)                                                             \
	/* A name for the element, so that const applies to it as a whole. */                   \
	using vx_array_##NAME##_element = TYPE;                                                 \
	struct vx_array_##NAME {                                                                \
		struct vx_array_header header;                                                  \
		vx_array_##NAME##_element data[];                                               \
	};                                                                                      \
	/* The shared core places the elements right after the header. */                       \
	static_assert(offsetof(struct vx_array_##NAME, data) == sizeof(struct vx_array_header), \
	    "element alignment above 8 is not supported");                                      \
	using vx_array_##NAME##_ops = vxi::array_detail::Ops<struct vx_array_##NAME, TYPE>;      \
	VX_ARRAY_FN bool vx_array_##NAME##_create(struct vx_array_##NAME **place, uint32_t capacity) \
	{                                                                                       \
		return vx_array_##NAME##_ops::create(place, capacity);                          \
	}                                                                                       \
	VX_ARRAY_FN vx_array_##NAME##_element *vx_array_##NAME##_get(                           \
	    struct vx_array_##NAME *array, uint32_t i)                                          \
	{                                                                                       \
		return i < array->header.size ? &array->data[i] : nullptr;                      \
	}                                                                                       \
	VX_ARRAY_FN bool vx_array_##NAME##_reserve(struct vx_array_##NAME **place, uint32_t n)  \
	{                                                                                       \
		return vx_array_##NAME##_ops::reserve(place, n);                                \
	}                                                                                       \
	VX_ARRAY_FN bool vx_array_##NAME##_append_batch(                                        \
	    struct vx_array_##NAME **place, const vx_array_##NAME##_element *elements, uint32_t n) \
	{                                                                                       \
		return vx_array_##NAME##_ops::append_batch(place, elements, n);                 \
	}                                                                                       \
	VX_ARRAY_FN bool vx_array_##NAME##_append(                                              \
	    struct vx_array_##NAME **place, const vx_array_##NAME##_element *element)           \
	{                                                                                       \
		return vx_array_##NAME##_ops::append_batch(place, element, 1);                  \
	}                                                                                       \
	VX_ARRAY_FN bool vx_array_##NAME##_pop(                                                 \
	    struct vx_array_##NAME *array, vx_array_##NAME##_element *out)                      \
	{                                                                                       \
		return vx_array_##NAME##_ops::pop(array, out);                                  \
	}                                                                                       \
	VX_ARRAY_FN uint32_t vx_array_##NAME##_size(const struct vx_array_##NAME *array)        \
	{                                                                                       \
		return array->header.size;                                                      \
	}                                                                                       \
	VX_ARRAY_FN vx_array_##NAME##_element *vx_array_##NAME##_data(struct vx_array_##NAME *array) \
	{                                                                                       \
		return array->data;                                                             \
	}                                                                                       \
	VX_ARRAY_FN bool vx_array_##NAME##_set(                                                 \
	    struct vx_array_##NAME *array, uint32_t i, const vx_array_##NAME##_element *element) \
	{                                                                                       \
		if (i >= array->header.size)                                                    \
			return false;                                                           \
		memcpy(&array->data[i], element, sizeof(vx_array_##NAME##_element));            \
		return true;                                                                    \
	}                                                                                       \
	VX_ARRAY_FN bool vx_array_##NAME##_insert(                                              \
	    struct vx_array_##NAME **place, uint32_t i, const vx_array_##NAME##_element *element) \
	{                                                                                       \
		return vx_array_##NAME##_ops::insert(place, i, element);                        \
	}                                                                                       \
	VX_ARRAY_FN void vx_array_##NAME##_remove(                                              \
	    struct vx_array_##NAME *array, uint32_t i, bool keep_order)                         \
	{                                                                                       \
		vx_array_##NAME##_ops::remove(array, i, keep_order);                            \
	}                                                                                       \
	VX_ARRAY_FN void vx_array_##NAME##_trim(struct vx_array_##NAME *array, uint32_t n)      \
	{                                                                                       \
		if (n < array->header.size)                                                     \
			array->header.size = n;                                                 \
	}                                                                                       \
	VX_ARRAY_FN void vx_array_##NAME##_clear(struct vx_array_##NAME *array)                 \
	{                                                                                       \
		array->header.size = 0;                                                         \
	}                                                                                       \
	VX_ARRAY_FN void vx_array_##NAME##_destroy(struct vx_array_##NAME *array)               \
	{                                                                                       \
		vx_array_destroy(array);                                                        \
	}

// Instances whose element types live here; later code instantiates its own.
VX_ARRAY_DEFINE(cu, char *)
VX_ARRAY_DEFINE(suffix, char *)
VX_ARRAY_DEFINE(pid, pid_t)
VX_ARRAY_DEFINE(ns, char)
