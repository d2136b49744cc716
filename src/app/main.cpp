#include "app/AppDelegate.h"

int main(int argc, char** argv)
{
    return quillmar::runQuillmar(argc, argv);
}
