/** A classic Java program: no int main() for a direct run. */
public class ClassicMain {
  public static void main(String[] args) {}
}
