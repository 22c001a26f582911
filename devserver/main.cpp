// The stand-in API server (grown route by route).
int main() { return 0; }
