// The two memory routines the compiler may call on its own (for a large
// zero-initialised buffer or a structure copy). The image links against no
// library, so it carries them; unreferenced, the linker drops them.
// Compiled without builtins, so these loops are not turned back into calls
// to themselves.
typedef __SIZE_TYPE__ size_t;

extern "C" void *memset(void *Destination, int Value, size_t Count) {
  unsigned char *D = (unsigned char *)Destination;
  while (Count-- != 0) *D++ = (unsigned char)Value;
  return Destination;
}

extern "C" void *memcpy(void *Destination, const void *Source, size_t Count) {
  unsigned char *D = (unsigned char *)Destination;
  const unsigned char *S = (const unsigned char *)Source;
  while (Count-- != 0) *D++ = *S++;
  return Destination;
}
