"""Tools for developing marrowfin. Nothing here is part of the installed package."""
