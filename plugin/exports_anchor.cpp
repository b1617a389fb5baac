// The shared library is the plug-in archive linked whole; its exports are
// defined in exports.cpp and limited by zkm410.map.
