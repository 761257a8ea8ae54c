"""A short tour of marrowfin on data it makes itself."""
import marrowfin

print(f"marrowfin {marrowfin.__version__}")
print("module names:", ", ".join(marrowfin.__all__))
