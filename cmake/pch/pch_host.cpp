// Host of a precompiled header (cmake/Precompiled.cmake); holds no code.
