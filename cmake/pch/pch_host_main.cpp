// Host of a precompiled header (cmake/Precompiled.cmake); holds no code.
int main()
{
    return 0;
}
