// The screen helper: service mode by default, agent mode with "--agent".
int main() { return 0; }
