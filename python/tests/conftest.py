import os
import sys

# The package under test is the one beside this directory, whatever else is
# installed.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
