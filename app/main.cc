// Placeholder entry until the process start-up lands.
int main() { return 0; }
