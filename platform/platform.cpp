// The device's core library is made of the layer's areas; it has no code of
// its own.
