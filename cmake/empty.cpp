// The shared objects that check each core area's dependencies link the area's whole library;
// they need one source of their own.
