/*
 * Builds one-dimensional numpy arrays over memory that C++ already owns. A capsule that can free
 * the memory becomes the array's base object, so the memory lives as long as the array or any view
 * of it. The macro has to precede the include: without it numpy.hpp defines NO_IMPORT_ARRAY, and
 * numpy's function table would be declared here but not defined.
 */
#define MF_NUMPY_IMPORT_TU
#include "python/kit/numpy.hpp"

#include "python/kit/ref.hpp"

namespace marrowfin::py {

namespace {
bool imported = false;  // guarded by the interpreter lock
}  // namespace

bool import_numpy() {
  // A failed import leaves the flag false, so a later call tries again.
  if (!imported && _import_array() == 0) imported = true;
  return imported;
}

bool ensure_numpy() {
  if (!imported) PyErr_SetString(PyExc_ImportError, "numpy's C API was not imported with marrowfin");
  return imported;
}

namespace {

// The array's data and the thing to free can differ: for a vector, `owner` is the heap-allocated
// vector, not its elements.
struct OwnedBuffer {
  void (*free_fn)(void*);
  void* owner;
};

void capsule_destructor(PyObject* capsule) {
  auto* b = static_cast<OwnedBuffer*>(PyCapsule_GetPointer(capsule, "marrowfin.buffer"));
  if (b) {
    b->free_fn(b->owner);
    delete b;
  }
}

}  // namespace

PyObject* array_from_buffer(void* data, npy_intp length, int type_num, void (*free_fn)(void*), void* owner) {
  auto* holder = new OwnedBuffer{free_fn, owner};
  Ref capsule = Ref::steal(PyCapsule_New(holder, "marrowfin.buffer", capsule_destructor));
  if (!capsule) {
    free_fn(owner);
    delete holder;
    return nullptr;
  }
  if (length == 0 || data == nullptr) {
    // numpy allocates its own (empty) buffer; the capsule frees ours.
    return PyArray_SimpleNew(1, &length, type_num);
  }
  Ref array = Ref::steal(PyArray_SimpleNewFromData(1, &length, type_num, data));
  // On this return `capsule` still holds its reference, and dropping it runs capsule_destructor,
  // which frees the buffer.
  if (!array) return nullptr;
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
    return nullptr;
  return array.release();
}

namespace {
constexpr const char* kMallocBlock = "marrowfin.malloc";
void free_malloc_block(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kMallocBlock)); }
}  // namespace

PyObject* array_over_malloc(void* data, npy_intp length, int type_num) {
  if (!ensure_numpy()) {
    std::free(data);
    return nullptr;
  }
  if (length == 0 || data == nullptr) {
    std::free(data);
    return PyArray_SimpleNew(1, &length, type_num);
  }
  // The capsule points at the block itself, so no holder is allocated. It keeps the name's pointer
  // without copying it, hence a constant with static lifetime.
  PyObject* capsule = PyCapsule_New(data, kMallocBlock, free_malloc_block);
  if (!capsule) {
    std::free(data);
    return nullptr;
  }
  Ref array = Ref::steal(PyArray_SimpleNewFromData(1, &length, type_num, data));
  if (!array) {
    // Dropping the only reference runs free_malloc_block; a further std::free here would free the
    // block twice.
    Py_DECREF(capsule);
    return nullptr;
  }
  // Steals the capsule reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule) < 0) return nullptr;
  return array.release();
}

PyObject* bytes_to_bool_array(std::vector<uint8_t>&& flags) {
  if (!ensure_numpy()) return nullptr;
  auto* owner = new std::vector<uint8_t>(std::move(flags));
  return array_from_buffer(
      owner->data(), static_cast<npy_intp>(owner->size()), NPY_BOOL,
      [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); }, owner);
}

}  // namespace marrowfin::py
